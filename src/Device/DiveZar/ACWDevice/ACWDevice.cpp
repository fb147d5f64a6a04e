// ACWDevice: construction, creation, model identification, memory access and the memory loader.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "Duraridev/Protocol/AcwHost.h"

#include <algorithm>
#include <cstring>

namespace
{

// One row of the model table: the code, the device name set by start and the friendly name.
struct Model {
    unsigned code;
    const char* name;
    const char* friendlyName;
};

// Model codes as found in the hardware major of the identification; codes not listed give no
// model.
constexpr Model kModels[] = {
    {1, "Nalvo", "Tuvaro VNALVO"},   {2, "Q7", "Tuvaro Q7"},          {3, "Pelrin", "Tuvaro PELRIN 2"},
    {4, "Dravik", "Tuvaro DRAVIK"},  {5, "Vk1", "Tuvaro Vk1"},        {10, "Tessel", "Tuvaro Tessel"},
    {11, "Orbin", "Tuvaro ORBIN"},   {12, "Brenth", "Tuvaro BRENTH"}, {13, "Salvet", "Tuvaro SALVET"},
    {22, "Pindel", "Tuvaro PINDEL"},
};

// Linear search returning the first entry with the code, null when none matches.
const Model* findModel(unsigned code)
{
    for (const Model& m : kModels)
        if (m.code == code)
            return &m;
    return nullptr;
}

} // namespace

// Field order: modelName, memorySize, then three values of the ZAR layout that nothing in the
// ACW family reads (37, 113 as the system-data word, 32366), and 27, 0.
const DiveDeviceConfig ACWDevice::configM = {"ACW", 8192, 37, 113, 32366, 27, 0};

ACWDevice::ACWDevice(std::shared_ptr<Duraridev::AcwHost> host) : DiveAcwAbs(std::move(host)) {}

ACWDevice::ACWDevice(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache)
    : DiveAcwAbs(std::move(host), cache)
{
}

ACWDevice::ACWDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host)
    : DiveAcwAbs(info, std::move(host))
{
}

ACWDevice::~ACWDevice() = default;

EndDevice* ACWDevice::create(void* host, DeviceInfoCache& cache)
{
    // The device's shared pointer becomes the host's owner; if the constructor throws, the pointer
    // deletes the host on unwinding.
    std::shared_ptr<Duraridev::AcwHost> owned(static_cast<Duraridev::AcwHost*>(host));
    return new ACWDevice(std::move(owned), cache);
}

EndDevice* ACWDevice::create(void* host)
{
    std::shared_ptr<Duraridev::AcwHost> owned(static_cast<Duraridev::AcwHost*>(host));
    return new ACWDevice(std::move(owned));
}

// Shares the table lookup with modelFriendlyName, so both give a name for the same codes.
const char* ACWDevice::modelName(unsigned code)
{
    const Model* m = findModel(code);
    return m ? m->name : nullptr;
}

const char* ACWDevice::modelFriendlyName(unsigned code)
{
    const Model* m = findModel(code);
    return m ? m->friendlyName : nullptr;
}

void ACWDevice::start()
{
    // The identification keeps the model code in the hardware major (EEPROM byte 36). The code
    // is kept for the decoder's dive-mode rule.
    const unsigned code = mDeviceInfo.hwVersion.major;
    // m_modelCode stays as it was for a code without a model, so a value set through setModelCode
    // survives.
    if (const Model* m = findModel(code)) {
        setName(m->name);
        setFriendlyName(m->friendlyName);
        m_modelCode = static_cast<std::uint8_t>(code);
    }
    mDeviceInfo.swVersion = NspVersion(0, 0, 0);
}

DeviceResult ACWDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length)
{
    // The qualified call runs the ACW base's reader directly, without virtual dispatch.
    return AcwEndDevice::readEeprom(address, buffer, length);
}

bool ACWDevice::loadEeprom()
{
    // Only with a copy attached and device reading turned off. At most the smaller of the two
    // sizes is copied; otherwise the image is left as it was.
    if (!m_readFromDevice && !m_memoryCopy.empty())
        std::copy_n(m_memoryCopy.begin(), std::min(m_memoryCopy.size(), mMemory.size()), mMemory.begin());
    return true;
}

void ACWDevice::loadExerciseLogsDump()
{
    if (!loadEeprom())
        throw DeviceException("failed to read device memory");
}

void ACWDevice::reportProgress(float fraction)
{
    // The fraction is capped at 1 but not floored; nothing is reported when no callback is set.
    if (mProgressCallback)
        mProgressCallback(mpProgressContext, nullptr, std::min(fraction, 1.0f));
}

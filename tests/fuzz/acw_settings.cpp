// The settings and history readers of the ACW dive computers: byte 0 is the model code, bytes 1
// and 2 the count of device answers that follow (DiveFedFuzz.h: the personal information, the
// recording interval and the two history blocks of the memory), the rest is a settings
// document. The settings are loaded (with the history) and saved back, then the document.
#include "Device/DiveZar/ACWDevice/ACWDevice.h"
#include "tests/fuzz/DiveFedFuzz.h"

#include <memory>

using namespace DiveFedFuzz;

namespace
{

class FedAcw : public ACWDevice
{
  public:
    FedAcw() : ACWDevice(NspExtendedDeviceInfo(), std::shared_ptr<Duraridev::AcwHost>()) {}
    Answers answers;
    DeviceResult readEeprom(std::uint32_t, std::uint8_t* buffer, std::uint32_t length) override
    {
        return answers.read(buffer, length);
    }
    DeviceResult writeEeprom(std::uint32_t, const std::uint8_t*, std::uint32_t) override
    {
        return answers.write();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FedAcw device;
    Input input;
    if (!split(data, size, input))
        return 0;
    device.setModelCode(input.pick);
    device.answers = input.answers;
    boost::property_tree::ptree settings;
    guarded([&] { device.loadSettings(settings); });
    Tuvaro::DiveComputer::DiveHistory history;
    guarded([&] { device.getDiveHistory(history); });
    guarded([&] { device.saveSettings(settings); });
    boost::property_tree::ptree document;
    if (readDocument(input.document, document))
        guarded([&] { device.saveSettings(document); });
    return 0;
}

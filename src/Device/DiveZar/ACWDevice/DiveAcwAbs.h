// DiveAcwAbs, the base of the older dive computers that speak ACW: an ACW device with a copy of
// the device memory held inside the object (the memory image, 8192 bytes), a serial text, three
// version bytes and the decoding fields of one log. The family reads its dives with the
// device's profile commands, not from the image, so no log ring is walked here.
//
// Threading: no lock; one thread at a time uses a device object.
#pragma once

#include "Device/AcwEndDevice.h"
#include "Device/DiveZar/DiveModel.h"
#include "Device/DiveZar/DiveZarAbs.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class DiveAcwAbs : public AcwEndDevice
{
  public:
    static constexpr std::size_t kMemorySize = 8192;
    static constexpr int kRecordConfigSize = 32;

    // No device traffic; serial text "xxxxxxxx", decoding fields 0.
    explicit DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host);
    // Through the identity cache; serial text "xxxxxxxx", decoding fields 0.
    DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache);
    // From known identification, no traffic; empty serial text.
    DiveAcwAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host);
    ~DiveAcwAbs() override;

    // Copies the source's first memorySize bytes of the image (at most 8192), the parameter
    // records, the serial text, the version and the decoding fields; not the ACW device part.
    virtual DiveAcwAbs& operator=(const DiveAcwAbs& other);
    virtual const DiveDeviceConfig* GetDeviceConfig() const = 0;
    virtual std::string GetDeviceSerialNumber() const;
    // "%d.%d.%d" of the version bytes.
    virtual std::string GetDeviceVersion() const;
    virtual unsigned char* GetMemoryPointer();
    virtual void SetVersion(unsigned char major, unsigned char minor, unsigned char revision);

  protected:
    std::array<std::uint8_t, kMemorySize> mMemory{};
    std::array<DiveAbs::ParameterInfoRecord, kRecordConfigSize> mRecordConfig{};
    std::string mSerialText;
    std::array<unsigned char, 3> mVersion{};
    int mRecordCount = 0;
    int mSampleTime = 0;
    // The sample interval of the dive whose header was decoded last, seconds.
    int mSampleInterval = 0;
    int mLastState = 0;
};

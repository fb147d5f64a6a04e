// What the ZAR and the ACW dive computer bases (DiveAbs, DiveAcwAbs) share on top of their
// protocol's device base `EndBase` (ZarEndDevice, AcwEndDevice): the copy of the device memory
// held inside the object (the memory image, `MemorySize` bytes, byte a = device address a), the
// sample layout of the log being decoded, a serial text, three version bytes and the decoding
// fields of one log.
//
// Threading: no lock; one thread at a time uses a device object.
#pragma once

#include "Device/DiveZar/DiveModel.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// One parameter of a log's sample layout, 3 bytes as stored:
//   0 code   the parameter's letter (d t h c a n)
//   1 rate   present in samples whose index is a multiple of it; 0 is invalid
//   2 format bits 0-1 width - 1, bits 2-6 divisor code, bit 7 signed
struct DiveParameterInfo {
    std::uint8_t code = 0;
    std::uint8_t rate = 0;
    std::uint8_t format = 0;
};

template <class EndBase, std::size_t MemorySize> class DiveImage : public EndBase
{
  public:
    static constexpr std::size_t kMemorySize = MemorySize;
    static constexpr int kRecordConfigSize = 32;

    using EndBase::EndBase;

    virtual const DiveDeviceConfig* GetDeviceConfig() const = 0;
    virtual std::string GetDeviceSerialNumber() const { return mSerialText; }
    // "%d.%d.%d" of the stored version bytes.
    virtual std::string GetDeviceVersion() const
    {
        char text[16];
        std::snprintf(text, sizeof(text), "%u.%u.%u", unsigned(mVersion[0]), unsigned(mVersion[1]),
                      unsigned(mVersion[2]));
        return text;
    }
    virtual unsigned char* GetMemoryPointer() { return mMemory.data(); }
    virtual void SetVersion(unsigned char major, unsigned char minor, unsigned char revision)
    {
        mVersion = {major, minor, revision};
    }

  protected:
    // Copies the first memorySize bytes of the source's image (its configuration's, at most the
    // image), the parameter records, the serial text, the version and the decoding fields;
    // nothing of the protocol's device part.
    void copyImage(const DiveImage& other)
    {
        if (this == &other)
            return;
        std::size_t n = kMemorySize;
        if (const DiveDeviceConfig* config = other.GetDeviceConfig())
            n = std::min<std::size_t>(config->memorySize, kMemorySize);
        std::copy_n(other.mMemory.begin(), n, mMemory.begin());
        mRecordConfig = other.mRecordConfig;
        mSerialText = other.mSerialText;
        mVersion = other.mVersion;
        mRecordCount = other.mRecordCount;
        mSampleTime = other.mSampleTime;
        mSampleInterval = other.mSampleInterval;
        mLastState = other.mLastState;
    }

    std::array<std::uint8_t, kMemorySize> mMemory{};
    std::array<DiveParameterInfo, kRecordConfigSize> mRecordConfig{};
    std::string mSerialText;
    std::array<unsigned char, 3> mVersion{};
    int mRecordCount = 0;
    int mSampleTime = 0;
    // The sample interval of the dive whose header was decoded last, seconds.
    int mSampleInterval = 0;
    int mLastState = 0;
};

#include "Device/DiveZar/ACWDevice/DiveAcwAbs.h"

#include <algorithm>
#include <cstdio>

DiveAcwAbs::DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host)
    : AcwEndDevice(std::move(host), false), mSerialText("xxxxxxxx")
{
}

DiveAcwAbs::DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache)
    : AcwEndDevice(std::move(host), cache), mSerialText("xxxxxxxx")
{
}

DiveAcwAbs::DiveAcwAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host)
    : AcwEndDevice(info, std::move(host))
{
}

DiveAcwAbs::~DiveAcwAbs() = default;

DiveAcwAbs& DiveAcwAbs::operator=(const DiveAcwAbs& other)
{
    if (this == &other)
        return *this;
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
    return *this;
}

std::string DiveAcwAbs::GetDeviceSerialNumber() const
{
    return mSerialText;
}

std::string DiveAcwAbs::GetDeviceVersion() const
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u", unsigned(mVersion[0]), unsigned(mVersion[1]),
                  unsigned(mVersion[2]));
    return text;
}

unsigned char* DiveAcwAbs::GetMemoryPointer()
{
    return mMemory.data();
}

void DiveAcwAbs::SetVersion(unsigned char major, unsigned char minor, unsigned char revision)
{
    mVersion = {major, minor, revision};
}

/*
 * Constructors of the ACW dive computer base: the two taking only a host set the serial text to
 * eight x's, and assignment copies only the DiveImage state through copyImage.
 */
#include "Device/DiveZar/ACWDevice/DiveAcwAbs.h"

DiveAcwAbs::DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host) : Image(std::move(host), false)
{
    mSerialText = "xxxxxxxx";
}

DiveAcwAbs::DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache)
    : Image(std::move(host), cache)
{
    mSerialText = "xxxxxxxx";
}

DiveAcwAbs::DiveAcwAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host)
    : Image(info, std::move(host))
{
}

DiveAcwAbs::~DiveAcwAbs() = default;

DiveAcwAbs& DiveAcwAbs::operator=(const DiveAcwAbs& other)
{
    copyImage(other);
    return *this;
}

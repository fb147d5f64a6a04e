// DiveAcwAbs, the base of the older dive computers that speak ACW: an ACW device with a copy of
// the device memory held inside the object (the memory image, 8192 bytes), a serial text, three
// version bytes and the decoding fields of one log. The family reads its dives with the
// device's profile commands, not from the image, so no log ring is walked here.
//
// Threading: no lock; one thread at a time uses a device object.
#pragma once

#include "Device/AcwEndDevice.h"
#include "Device/DiveZar/DiveImage.h"
#include "Device/DiveZar/DiveZarAbs.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class DiveAcwAbs : public DiveImage<AcwEndDevice, 8192>
{
  public:
    using Image = DiveImage<AcwEndDevice, 8192>;

    // No device traffic; serial text "xxxxxxxx", decoding fields 0.
    explicit DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host);
    // Through the identity cache; serial text "xxxxxxxx", decoding fields 0.
    DiveAcwAbs(std::shared_ptr<Duraridev::AcwHost> host, DeviceInfoCache& cache);
    // From known identification, no traffic; empty serial text.
    DiveAcwAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::AcwHost> host);
    ~DiveAcwAbs() override;

    // Copies what DiveImage::copyImage copies; not the ACW device part.
    virtual DiveAcwAbs& operator=(const DiveAcwAbs& other);
};

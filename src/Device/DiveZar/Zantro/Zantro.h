// The Zantro, the ZAR dive computer for helium and oxygen mixtures (32,768 bytes of memory).
//
// Log header, tag 0x18919062, 133 bytes, little-endian, offsets from the byte after the id:
//   8 u16 max depth (cm), 10 u16 average depth (cm), 12 u16 duration (min), 14 u16 used tank
//   pressure (0.1 bar, 0xFFFF none), 16 u8 OLF %, 17 u16 CNS (1/25600), 19 u16 OTU (1/25600 of
//   300), 22..24 u8 h m s, 25 u16 year, 27 month, 28 day, 29 sample interval, 30 mode, 31 dive
//   in series, 32/33 surface time h/min, 34 conservatism + 2, 35 altitude (0..2), 37 start gas,
//   39 u16 RGBM nitrogen, 41 u16 RGBM helium (1/65535), 43 3-byte alarm bitmap, 46 state, 47
//   nine (u16 nitrogen, u16 helium) tissues in hPa, 83 eight 6-byte mixtures, 131 parameter
//   count.
#pragma once

#include "Device/DiveZar/DiveModelBase.h"
#include "Device/DiveZar/DiveModelCreate.h"

class Zantro : public DiveModelBase
{
  public:
    explicit Zantro(std::shared_ptr<Duraridev::ZarHost> host);
    Zantro(std::shared_ptr<Duraridev::ZarHost> host, DeviceInfoCache& cache);
    Zantro(const NspExtendedDeviceInfo& info, std::shared_ptr<Duraridev::ZarHost> host);
    ~Zantro() override;
    DIVE_MODEL_CREATORS(Zantro)

    std::string getClassName() override { return "Zantro"; }
    std::string getDeviceFamily() override { return "Zantro"; }
    const DiveDeviceConfig* GetDeviceConfig() const override { return &configM; }
    DeviceResult saveDevice() override { return EndDevice::saveDevice(); }
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, ptree& log) override;

  protected:
    const PlanTraits* planTraits() const override;

  public:
    static const DiveDeviceConfig configM;
};

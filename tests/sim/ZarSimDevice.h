// The model of a ZAR dive computer for tests: identity, EEPROM and RAM images, clock, dive
// settings. It parses the host's requests with the real ZAR layer and answers them in the ZAR
// packet form (ZarProtocol.h):
//   15 query           size 4: device id, software major, minor, build
//   2, 5 read          request addr high, addr low, n; answer size 3 + n: the same three bytes,
//                      then n bytes. Out of the image: size 1, status 2
//   6 write            request addr high, addr low, n, n bytes; answer size 3: addr high, addr
//                      low, n. Out of the image or sizes that disagree: size 1, status 2
//   16 set time        7 bytes (year high, low, month, day, hours, minutes, seconds); status 1
//   1 11 17 32 65      status 1 (counted)
//   48 / 56            the open-circuit (48 bytes) / closed-circuit (18 bytes) mixture table
//   49 / 57            stores the table; status 1
//   50 / 52            selector; the 4-byte alarm / 3-byte tissue setting of that slot (8 slots)
//   51 / 53            stores 4 / 3 bytes into the slot last selected by a read; status 1 / the 3
//                      bytes echoed
//   54 / 55            the 8-byte set point / stores it, status 1
//   58                 stores the dive mode; status 1
//   64                 records the free-dive clear bytes; size 1, status 1
//   anything else      size 1, status 3
// A request whose checksum is wrong is dropped by the layer and not answered.
//
// Threading: every public member may be called from any thread; the base's mutex guards the state.
#pragma once

#include "tests/sim/DiveSimDevice.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Duraridev
{
class ZarProtocol;
struct ZarPacket;
} // namespace Duraridev

namespace Sim
{

struct ZarSimConfig {
    // 27 is a "Vk7m" (serial offset 36, 240 bytes per packet).
    std::uint8_t deviceId = 27;
    std::uint8_t software[3] = {1, 4, 2};
    std::uint32_t eepromSize = 0x8000;
    std::uint32_t ramSize = 0x1000;
    std::uint64_t seed = 7;
    // Written into the EEPROM image at the model's serial offset (35 or 36).
    std::array<std::uint8_t, 4> serial = {12, 34, 56, 7};
};

struct ZarSimClock {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

class ZarSimDevice : public DiveSimDevice
{
  public:
    explicit ZarSimDevice(ZarSimConfig config = {});
    ~ZarSimDevice() override;

    std::vector<DiveReaction> receive(std::span<const std::uint8_t> bytes) override;

    void setEeprom(std::vector<std::uint8_t> image);
    void setDeviceId(std::uint8_t id);

    ZarSimClock clock() const;
    std::vector<std::uint8_t> mixtures(bool closedCircuit) const;
    std::array<std::uint8_t, 4> alarm(std::uint8_t slot) const;
    std::array<std::uint8_t, 3> tissue(std::uint8_t slot) const;
    std::array<std::uint8_t, 8> setPoint() const;
    std::uint8_t diveMode() const;
    std::vector<std::uint8_t> lastFreeDiveClear() const;
    // {address, length} of every read request, oldest first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads() const;

    static constexpr std::uint8_t kSlots = 8;

  private:
    struct Answer {
        std::uint8_t command = 0;
        std::vector<std::uint8_t> data;
    };
    Answer execute(const Duraridev::ZarPacket& request);
    DiveReaction react(const Duraridev::ZarPacket& request);

    ZarSimConfig mConfig;
    std::unique_ptr<Duraridev::ZarProtocol> mpParser;
    ZarSimClock mClock;
    std::vector<std::uint8_t> mOcMixtures;
    std::vector<std::uint8_t> mCcMixtures;
    std::array<std::array<std::uint8_t, 4>, kSlots> mAlarms{};
    std::array<std::array<std::uint8_t, 3>, kSlots> mTissue{};
    std::uint8_t mAlarmSlot = 0;
    std::uint8_t mTissueSlot = 0;
    std::array<std::uint8_t, 8> mSetPoint{};
    std::uint8_t mDiveMode = 0;
    std::vector<std::uint8_t> mFreeDiveClear;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mReads;
};

} // namespace Sim

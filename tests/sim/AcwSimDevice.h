// The model of an ACW dive computer for tests: EEPROM and RAM images with the identity at
// EEPROM 36..41 (model code, firmware version, four serial bytes), the write-enable state and a
// list of dive profiles. It parses the host's requests (AcwProtocol.h) itself and answers:
//   2, 5 read            cmd, addr high, addr low, n, n bytes, checksum (n at most 34); an
//                        area past the image gets the empty answer (count 0xA5)
//   6 write              stored when writing was enabled; answer cmd, addr high, addr low, n,
//                        checksum. Not enabled or out of the image: the count byte is 0xA5
//   7 write enable       enables writing; answer 07 00 07
//   8 first profile      starts at the first profile, 9 at the one after the last started; the
//                        same command while a profile is under way gives its next piece. A piece
//                        is cmd, n, n bytes, checksum with n at most 32; after a last piece of
//                        exactly 32 bytes, and for a profile past the last, the empty answer
//                        cmd, 0xA5, checksum.
// A request with a wrong checksum is not answered; an unknown first byte is skipped.
//
// Threading: every public member may be called from any thread; the base's mutex guards the state.
#pragma once

#include "tests/sim/DiveSimDevice.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Sim
{

struct AcwSimConfig {
    std::uint8_t modelCode = 12;
    std::uint8_t firmware = 3;
    std::array<std::uint8_t, 4> serial = {1, 2, 3, 4};
    std::uint32_t eepromSize = 0x2000;
    std::uint32_t ramSize = 0x800;
    std::uint64_t seed = 11;
    // Sizes of the dive profiles; their bytes come from the seed.
    std::vector<std::uint32_t> profileSizes = {70, 64, 10};
    // When not empty, the profiles themselves (replacing profileSizes), each as the device
    // sends it: the profile's last byte first.
    std::vector<std::vector<std::uint8_t>> profileData;
};

class AcwSimDevice : public DiveSimDevice
{
  public:
    explicit AcwSimDevice(AcwSimConfig config = {});

    std::vector<DiveReaction> receive(std::span<const std::uint8_t> bytes) override;

    // Overwrites EEPROM bytes from `address` (bytes past the image are dropped).
    void pokeEeprom(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::vector<std::uint8_t>> profiles() const;
    bool writeEnabled() const;
    // Every request's wire bytes, oldest first.
    std::vector<std::vector<std::uint8_t>> requests() const;

  private:
    struct Answer {
        std::vector<std::uint8_t> header; // as on the wire: 4 bytes, or 2 for 7, 8 and 9
        std::vector<std::uint8_t> data;
    };
    DiveReaction react(const std::vector<std::uint8_t>& request);
    Answer execute(const std::vector<std::uint8_t>& request);
    Answer profilePiece(std::uint8_t command);

    AcwSimConfig mConfig;
    std::vector<std::vector<std::uint8_t>> mProfiles;
    bool mWriteEnabled = false;
    // The profile under way and how much of it went out; -1 before the first.
    int mProfile = -1;
    std::size_t mProfilePos = 0;
    bool mProfileOpen = false;
    std::vector<std::uint8_t> mPending;
    std::vector<std::vector<std::uint8_t>> mRequests;
};

} // namespace Sim

// The model of an NSP device for tests: identity, session, clock, battery, four memory images
// and a display. It turns one request packet into the wire bytes of its answers; moving bytes
// is the business of NspSimEndpoint.
//
// What the device answers (every answer carries NSP_FLAG_DEVICE, the request's packet number
// and, once a query has assigned it, the device's connection id; a success carries NSP_FLAG_ACK,
// a refusal no ACK and error flags instead):
//   0/0 query            sub-id 2 with the 48-byte NspExtendedDeviceInfo, or sub-id 1 with the
//                        first 40 bytes when `extendedQuery` is off
//   1/0 login            8 login bytes; refused with FAILED when `login` is set and differs
//   1/1 logout, 2/0 2/2 2/3 2/4 system commands     acknowledged
//   1/2 is-alive         sub-id 3 (ALIVE)
//   3/0 set time, 3/2 set date                      8-byte NspDateTime, fields checked
//   3/1 get time         NspTime   {hour u8, minute u8, millisecond-in-minute u16}
//   3/3 get date         NspDate   {year u16, month u8, day u8}
//   3/6 battery          NspBatteryStatus {flags u8, chargeLevel u8, chargeCycles u16}
//   4..7/0 read          request NspPos {address u32, length u32}; answer NspPos + bytes.
//                        FAILED for length 0, length above the packet room, or out of range
//   4..7/1 write         NspPos + bytes; FAILED when the sizes disagree or out of range
//   4..7/2 erase         NspPos; the range (clamped to the area; length 0xFFFFFFFF = to the end)
//                        becomes 0xFF
//   10/0 10/1            display capture start / stop
//   10/2 display row     {x u8, y u8, width u16, data}; the device stores the DataSize - 4
//                        bytes it gets at row y from column x (clipped to 256 x 256)
//   10/3 10/4            reverse / backlight toggle
//   files, streams, paths, firmware loader, framebuffer: see NspSimFiles.h
//   watch application commands (message 11) and the event log (10/5): see NspSimWatch.h; an
//                        answer of several packets goes out as one reaction, faults apply to
//                        its first packet
//   anything else        NOT_SUPPORTED
// Packets from the host that carry NSP_FLAG_ACK are logged and get no answer, except the
// answers to the watch's own requests (NspSimWatchRequests.h), whose data packets the watch
// acknowledges.
// The memory areas are message ids 4 (flash), 5 (RAM), 6 (EEPROM) and 7 (external flash).
//
// Threading: every public member may be called from any thread; one mutex guards the state.
#pragma once

#include "Duraridev/Protocol/NspPacket.h"
#include "tests/sim/NspSimFaults.h"
#include "tests/sim/NspSimFiles.h"
#include "tests/sim/NspSimWatch.h"
#include "tests/sim/NspSimWatchRequests.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace Sim
{

enum class SimArea : std::uint8_t { Flash = 0, Ram = 1, Eeprom = 2, ExtFlash = 3 };
constexpr std::size_t kSimAreaCount = 4;

// "flash", "ram", "eeprom", "extflash": the image file names of nsp_sim's --save-dir.
const char* simAreaName(SimArea area);
// The NSP message id that addresses the area (4..7).
std::uint8_t simAreaMessageId(SimArea area);

struct SimVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t patch = 0;
};

struct NspSimConfig {
    // Identity record. Name and serial are cut to 16 bytes on the wire.
    std::string name = "SimWatch";
    std::string serial = "SIM0000012345";
    SimVersion software{2, 4, 17};
    SimVersion hardware{1, 3, 0};
    SimVersion bootloader{1, 1, 5};
    std::uint32_t maxPacketDataLength = 1024;
    bool extendedQuery = true;
    // Assigned by the answer to the first query; answers before it echo the request's id.
    std::uint16_t connectionId = 0x5A17;
    // Expected first 8 login bytes; any login is accepted when empty.
    std::optional<std::array<std::uint8_t, 8>> login;

    std::uint32_t ramSize = 64 * 1024;
    std::uint32_t flashSize = 256 * 1024;
    std::uint32_t eepromSize = 64 * 1024;
    std::uint32_t extFlashSize = 1024 * 1024;
    // Seed of the pseudo-random default images (see defaultImage).
    std::uint64_t seed = 1;

    std::uint8_t batteryFlags = 0x02; // bit 0 full, bit 1 charging
    std::uint8_t batteryLevel = 87;
    std::uint16_t batteryCycles = 42;

    // The clock as raw fields, so that tests can make the device report an invalid date.
    // It does not run.
    std::uint16_t year = 2024;
    std::uint8_t month = 3;
    std::uint8_t day = 15;
    std::uint8_t hour = 10;
    std::uint8_t minute = 20;
    std::uint16_t millisecond = 30000; // within the minute
};

// One request as the device received it: the header and at most kLoggedPayload payload bytes.
struct SimRequest {
    static constexpr std::size_t kLoggedPayload = 32;
    NspHeader header;
    std::vector<std::uint8_t> payload;

    // The leading NspPos {address, length} of a memory request; empty when the payload is
    // shorter than 8 bytes.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> position() const;
};

// Wire bytes of one answer and how long after the request they go out.
struct SimOutput {
    std::vector<std::uint8_t> wire;
    std::chrono::milliseconds delay{0};
};

struct SimReaction {
    std::vector<SimOutput> outputs;
    // Set when the device drops the connection (after this delay) instead of answering.
    std::optional<std::chrono::milliseconds> portLoss;
};

class NspSimDevice
{
  public:
    static constexpr std::uint32_t kDisplaySize = 256;
    // At most this many requests are kept in the request log (the oldest go first).
    static constexpr std::size_t kRequestLogLimit = 65536;

    explicit NspSimDevice(NspSimConfig config = {});

    // The device's reaction to one request from the host.
    SimReaction handle(const NspPacket& request);

    // The deterministic default contents of an area: a SplitMix64 stream seeded with
    // seed + area number, taken 8 bytes at a time, little-endian.
    static std::vector<std::uint8_t> defaultImage(SimArea area, std::uint32_t size, std::uint64_t seed);

    // Copies of and replacements for an area's contents; setImage changes the area's size.
    std::vector<std::uint8_t> image(SimArea area) const;
    void setImage(SimArea area, std::vector<std::uint8_t> bytes);
    // Writes the area's contents to `path` (through a temporary file beside it, renamed into
    // place), for comparing with cmp or a checksum. Throws std::runtime_error on failure.
    void saveImage(SimArea area, const std::string& path) const;
    // Writes every area as <dir>/<simAreaName>.bin, creating the folder.
    void saveImages(const std::string& dir) const;
    std::uint32_t areaSize(SimArea area) const;

    // Replaces the fault rules (and restarts their counts); addFault appends one rule.
    void setFaults(std::vector<FaultRule> rules);
    void addFault(const FaultRule& rule);
    void clearFaults();

    // Requests received so far, oldest first.
    std::vector<SimRequest> requests() const;
    // How many requests with this id (and sub-id, when given) arrived.
    std::size_t requestCount(std::uint8_t id, std::optional<std::uint8_t> subId = std::nullopt) const;
    void clearRequests();

    // State that the commands change.
    NspSimConfig config() const;
    // Replaces identity, clock and battery settings; images and session state stay.
    void setConfig(const NspSimConfig& config);
    bool isLoggedIn() const;
    std::array<std::uint8_t, 8> lastLogin() const;
    bool isQueried() const;
    bool isDisplayCaptured() const;
    bool isDisplayReversed() const;
    bool isBacklightOn() const;
    // One display row (256 bytes).
    std::vector<std::uint8_t> displayRow(std::uint8_t y) const;
    // Number of system commands (2/x) acknowledged, by sub-id.
    std::size_t systemCommandCount(std::uint8_t subId) const;
    // Files, streams, paths, firmware loader and framebuffer (own lock).
    NspSimFiles& files() { return mFiles; }
    // The watch application commands (own lock).
    NspSimWatch& watch() { return mWatch; }
    // The requests the watch sends on its own (own lock).
    NspSimWatchRequests& watchRequests() { return mWatchRequests; }
    // Wire bytes of the watch's queued requests; the endpoint sends them.
    std::vector<std::vector<std::uint8_t>> takeWatchRequests();

    // A gate asked first about every request; true keeps the request from the device, which
    // then neither logs nor answers it (a device that has dropped out, see NspSimOutage.h).
    // It runs on the serving thread, without the device lock; an empty gate removes it.
    void setRequestGate(std::function<bool(const NspHeader&)> gate);

  private:
    struct Answer {
        NspHeader header;
        std::vector<std::uint8_t> data;
    };
    struct ActiveRule {
        FaultRule rule;
        std::uint32_t seen = 0;
    };

    Answer execute(const NspPacket& request);
    Answer answerFor(const NspPacket& request) const;
    Answer refuse(const NspPacket& request, std::uint8_t errorFlags) const;
    Answer memoryCommand(const NspPacket& request, SimArea area);
    Answer setCommand(const NspPacket& request);
    Answer displayCommand(const NspPacket& request);
    static std::vector<std::uint8_t> wireOf(const Answer& answer);

    mutable std::mutex mMutex;
    NspSimConfig mConfig;
    std::array<std::vector<std::uint8_t>, kSimAreaCount> mImages;
    std::vector<ActiveRule> mRules;
    std::deque<SimRequest> mRequests;
    std::vector<std::size_t> mRequestCounts; // by id * 256 + sub-id
    bool mQueried = false;
    bool mLoggedIn = false;
    std::array<std::uint8_t, 8> mLastLogin{};
    bool mDisplayCaptured = false;
    bool mDisplayReversed = false;
    bool mBacklightOn = false;
    std::vector<std::uint8_t> mDisplay;
    std::array<std::size_t, 256> mSystemCommands{};
    NspSimFiles mFiles;
    NspSimWatch mWatch;
    NspSimWatchRequests mWatchRequests;
    // Data of the packets that follow the current answer (DATA_CONTINUE), set by execute().
    std::vector<std::vector<std::uint8_t>> mContinuation;
    std::function<bool(const NspHeader&)> mRequestGate;
};

} // namespace Sim

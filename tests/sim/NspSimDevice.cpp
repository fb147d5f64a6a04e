/*
 * Models an NSP device. handle first lets a host-set gate and the watch-request tracker intercept
 * a request and logs it, then evaluates the fault rules. Otherwise it dispatches through execute
 * to the files model, the watch model, or the built-in query, login, system, set, memory and
 * display commands. Each command yields an Answer (header plus data) that wireOf turns into header
 * bytes followed by the data, and fault actions reshape, delay, duplicate or drop those bytes. One
 * mutex guards configuration, images, logs and session flags; handle holds it from logging to the
 * finished reaction.
 */
#include "tests/sim/NspSimDevice.h"

#include "Common/ByteReader.h"
#include "Common/debug.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Sim
{

namespace
{

constexpr std::uint8_t kDisplayHeaderSize = 4; // x u8, y u8, width u16 before the row bytes

// NspVersion on the wire: major u8, minor u8, patch u16.
void putVersion(Util::ByteWriter& w, const SimVersion& v)
{
    // Four bytes in all, patch little-endian; the versions fill bytes 32..43 of the query answer.
    w.u8(v.major).u8(v.minor).u16le(v.patch);
}

bool validDate(std::uint16_t year, std::uint8_t month, std::uint8_t day)
{
    // February is listed with 29 days so that the leap-year test below decides the 29th.
    static constexpr std::uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
        return false;
    // Gregorian rule: 2000-02-29 passes, while 1900-02-29 and 2023-02-29 are refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

std::size_t areaIndex(SimArea area)
{
    return static_cast<std::size_t>(area);
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> SimRequest::position() const
{
    // The log keeps up to 32 payload bytes, so a request that carried at least 8 still has its
    // whole NspPos here.
    if (payload.size() < 8)
        return std::nullopt;
    Util::ByteReader r(payload);
    const std::uint32_t address = r.u32le();
    return std::make_pair(address, r.u32le());
}

const char* simAreaName(SimArea area)
{
    switch (area) {
    case SimArea::Flash:
        return "flash";
    case SimArea::Ram:
        return "ram";
    case SimArea::Eeprom:
        return "eeprom";
    case SimArea::ExtFlash:
        return "extflash";
    }
    return "unknown";
}

std::uint8_t simAreaMessageId(SimArea area)
{
    return static_cast<std::uint8_t>(NSP_MSG_ID_FLASH + static_cast<std::uint8_t>(area));
}

std::vector<std::uint8_t> NspSimDevice::defaultImage(SimArea area, std::uint32_t size, std::uint64_t seed)
{
    std::vector<std::uint8_t> out(size);
    // Adding the area number gives each area its own stream from the same seed.
    std::uint64_t state = seed + static_cast<std::uint64_t>(area);
    // One 64-bit mixed value fills each 8-byte block, lowest byte first; for size 10 the second
    // value supplies only bytes 8 and 9.
    for (std::uint32_t i = 0; i < size; i += 8) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        for (std::uint32_t b = 0; b < 8 && i + b < size; ++b)
            out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
    return out;
}

NspSimDevice::NspSimDevice(NspSimConfig config)
    : mConfig(std::move(config)), mRequestCounts(256 * 256), mDisplay(kDisplaySize * kDisplaySize)
{
    mImages[areaIndex(SimArea::Flash)] = defaultImage(SimArea::Flash, mConfig.flashSize, mConfig.seed);
    mImages[areaIndex(SimArea::Ram)] = defaultImage(SimArea::Ram, mConfig.ramSize, mConfig.seed);
    mImages[areaIndex(SimArea::Eeprom)] = defaultImage(SimArea::Eeprom, mConfig.eepromSize, mConfig.seed);
    mImages[areaIndex(SimArea::ExtFlash)] =
        defaultImage(SimArea::ExtFlash, mConfig.extFlashSize, mConfig.seed);
}

std::vector<std::uint8_t> NspSimDevice::image(SimArea area) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mImages[areaIndex(area)];
}

void NspSimDevice::setImage(SimArea area, std::vector<std::uint8_t> bytes)
{
    // Checked before locking; keeping every area below 4 GiB keeps the u32 cast in areaSize and
    // the u32 addresses of memory commands exact.
    if (bytes.size() > 0xFFFFFFFFu)
        throw std::invalid_argument("simulated memory area larger than 4 GiB");
    std::lock_guard<std::mutex> lock(mMutex);
    mImages[areaIndex(area)] = std::move(bytes);
}

void NspSimDevice::saveImage(SimArea area, const std::string& path) const
{
    const std::vector<std::uint8_t> bytes = image(area);
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("cannot write '" + temp + "'");
    }
    std::error_code ec;
    // The error_code overload turns a rename failure into the runtime_error below instead of a
    // filesystem_error.
    std::filesystem::rename(temp, path, ec);
    if (ec)
        throw std::runtime_error("cannot rename '" + temp + "' to '" + path + "': " + ec.message());
}

void NspSimDevice::saveImages(const std::string& dir) const
{
    std::filesystem::create_directories(dir);
    // Indices 0..3 map to the four SimArea values, giving flash.bin, ram.bin, eeprom.bin and
    // extflash.bin.
    for (std::size_t i = 0; i < kSimAreaCount; ++i) {
        const auto area = static_cast<SimArea>(i);
        saveImage(area, (std::filesystem::path(dir) / (std::string(simAreaName(area)) + ".bin")).string());
    }
}

std::uint32_t NspSimDevice::areaSize(SimArea area) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<std::uint32_t>(mImages[areaIndex(area)].size());
}

void NspSimDevice::setFaults(std::vector<FaultRule> rules)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRules.clear();
    // Each rule starts with seen 0, so nth counts matching requests from this call on.
    for (FaultRule& r : rules)
        mRules.push_back(ActiveRule{r, 0});
}

void NspSimDevice::addFault(const FaultRule& rule)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRules.push_back(ActiveRule{rule, 0});
}

void NspSimDevice::clearFaults()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRules.clear();
}

std::vector<SimRequest> NspSimDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return std::vector<SimRequest>(mRequests.begin(), mRequests.end());
}

std::size_t NspSimDevice::requestCount(std::uint8_t id, std::optional<std::uint8_t> subId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // With a sub-id one counter is read; without one, the 256 counters of the id are summed.
    if (subId)
        return mRequestCounts[id * 256u + *subId];
    std::size_t total = 0;
    for (unsigned s = 0; s < 256; ++s)
        total += mRequestCounts[id * 256u + s];
    return total;
}

void NspSimDevice::clearRequests()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts are reset together with the log; the log is capped but the counts are not, so between
    // resets they can exceed kRequestLogLimit.
    mRequests.clear();
    std::fill(mRequestCounts.begin(), mRequestCounts.end(), 0);
}

NspSimConfig NspSimDevice::config() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig;
}

void NspSimDevice::setConfig(const NspSimConfig& config)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfig = config;
}

bool NspSimDevice::isLoggedIn() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLoggedIn;
}

std::array<std::uint8_t, 8> NspSimDevice::lastLogin() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastLogin;
}

bool NspSimDevice::isQueried() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueried;
}

bool NspSimDevice::isDisplayCaptured() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDisplayCaptured;
}

bool NspSimDevice::isDisplayReversed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDisplayReversed;
}

bool NspSimDevice::isBacklightOn() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBacklightOn;
}

std::vector<std::uint8_t> NspSimDevice::displayRow(std::uint8_t y) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto first = mDisplay.begin() + static_cast<std::ptrdiff_t>(y) * kDisplaySize;
    return std::vector<std::uint8_t>(first, first + kDisplaySize);
}

std::size_t NspSimDevice::systemCommandCount(std::uint8_t subId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSystemCommands[subId];
}

void NspSimDevice::setRequestGate(std::function<bool(const NspHeader&)> gate)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequestGate = std::move(gate);
}

SimReaction NspSimDevice::handle(const NspPacket& request)
{
    // The gate is copied under the lock and called without it, so it may call members of this
    // device that take the non-recursive mutex.
    std::function<bool(const NspHeader&)> gate;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        gate = mRequestGate;
    }
    // A gated request leaves no trace: it is not logged, not counted and not seen by fault rules.
    if (gate && gate(request.header()))
        return {};
    std::lock_guard<std::mutex> lock(mMutex);
    const std::uint8_t id = request.header().Id;
    const std::uint8_t sub = request.header().SubId;

    SimRequest logged;
    logged.header = request.header();
    const std::span<const std::uint8_t> payload = request.payload();
    logged.payload.assign(
        payload.begin(),
        payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), SimRequest::kLoggedPayload)));
    if (mRequests.size() == kRequestLogLimit)
        mRequests.pop_front();
    mRequests.push_back(std::move(logged));
    ++mRequestCounts[id * 256u + sub];

    std::vector<std::uint8_t> reply;
    // Host packets that belong to the watch's own requests are consumed here, before the ACK check
    // and before any fault rule; an empty reply sends nothing back. The connection id passed is
    // the assigned one after a query and 0 before.
    if (mWatchRequests.fromHost(request, mQueried ? mConfig.connectionId : 0, reply)) {
        SimReaction reaction;
        if (!reply.empty())
            reaction.outputs.push_back(SimOutput{std::move(reply), {}});
        return reaction;
    }
    // An acknowledgement from the host answers something the device sent; it is no request.
    if (request.hasFlag(NSP_FLAG_ACK))
        return {};

    // A rule counts only requests it selects, and host acknowledgements returned above are never
    // counted. It fires from the nth such request for `times` requests, or on every one when times
    // is 0. With nth 3 and times 2 it fires on the 3rd and 4th matching requests.
    std::vector<const FaultRule*> fired;
    for (ActiveRule& r : mRules) {
        if (!r.rule.selects(id, sub))
            continue;
        ++r.seen;
        if (r.seen >= r.rule.nth && (r.rule.times == 0 || r.seen - r.rule.nth < r.rule.times))
            fired.push_back(&r.rule);
    }

    // The first ErrorFlags rule in list order sets the flags; later ones are ignored.
    std::optional<std::uint8_t> errorFlags;
    for (const FaultRule* f : fired)
        if (f->action == FaultAction::ErrorFlags && !errorFlags)
            errorFlags = static_cast<std::uint8_t>(f->arg);

    // Cleared first so that only the watch branch of execute can leave continuation packets.
    mContinuation.clear();
    // A refused request is not executed, so an ErrorFlags fault leaves images, clock and session
    // untouched.
    Answer answer = errorFlags ? refuse(request, *errorFlags) : execute(request);

    SimReaction reaction;
    bool drop = false;
    bool duplicate = false;
    std::chrono::milliseconds delay{0};
    for (const FaultRule* f : fired) {
        DBG_DEBUG("NspSim: fault '%s' (%u) on request id %u sub-id %u", faultActionName(f->action),
                  static_cast<unsigned>(f->arg), static_cast<unsigned>(id), static_cast<unsigned>(sub));
        switch (f->action) {
        case FaultAction::Drop:
            drop = true;
            break;
        case FaultAction::Duplicate:
            duplicate = true;
            break;
        case FaultAction::Delay:
            // Delays of several fired rules add up, and the total applies to every output of this
            // answer.
            delay += std::chrono::milliseconds(f->arg);
            break;
        case FaultAction::WrongPacketNumber:
            // The offset wraps in 16 bits and carries into the continuation packets, which are
            // numbered from this value.
            answer.header.PacketNumber = static_cast<std::uint16_t>(answer.header.PacketNumber + f->arg);
            break;
        case FaultAction::ErrorFlags:
            break;
        case FaultAction::Short:
            // Only shortens; an arg at or above the data size leaves the data as it is. wireOf
            // then sets DataSize to the new length.
            if (f->arg < answer.data.size())
                answer.data.resize(f->arg);
            break;
        case FaultAction::Oversize: {
            // For a successful memory read, the NspPos length at offset 4 is raised by arg so that
            // it matches the padded data. A 64-byte read with arg 16 claims 80 and carries 80
            // bytes after the 8-byte NspPos.
            const bool memoryRead = answer.header.Id >= NSP_MSG_ID_FLASH &&
                                    answer.header.Id <= NSP_MSG_ID_EXT_FLASH &&
                                    answer.header.SubId == NSP_MSG_SUBID_READ &&
                                    answer.header.ErrorFlags == 0 && answer.data.size() >= 8;
            if (memoryRead) {
                Util::ByteWriter w;
                w.bytes(answer.data);
                const std::uint32_t length =
                    Util::ByteReader(answer.data).peekAt<std::uint32_t>(4, Util::Endian::Little);
                w.putAt<std::uint32_t>(4, length + f->arg, Util::Endian::Little);
                answer.data = w.take();
            }
            // Every other answer just gets arg filler bytes appended.
            answer.data.insert(answer.data.end(), f->arg, 0xEE);
            break;
        }
        case FaultAction::PortLoss:
            drop = true;
            // Port loss implies a drop: no bytes go out, and the reaction carries the delay after
            // which the port is lost.
            reaction.portLoss = std::chrono::milliseconds(f->arg);
            break;
        }
    }

    // A dropped answer also drops its continuation packets.
    if (!drop) {
        if (!mContinuation.empty())
            answer.header.setFlag(NSP_FLAG_DATA_CONTINUE);
        SimOutput out{wireOf(answer), delay};
        // Duplicate repeats only the first packet; continuation packets go out once.
        if (duplicate)
            reaction.outputs.push_back(out);
        reaction.outputs.push_back(std::move(out));
        // The following packets of a split answer: one packet number further each.
        for (std::size_t i = 0; i < mContinuation.size(); ++i) {
            // Each continuation packet copies the first packet's header, including DATA_CONTINUE,
            // error flags and any packet-number offset, but not the Short or Oversize changes to
            // its data.
            Answer more{answer.header, std::move(mContinuation[i])};
            more.header.PacketNumber = static_cast<std::uint16_t>(answer.header.PacketNumber + i + 1);
            // With two continuation packets numbered n+1 and n+2, only n+2 has DATA_CONTINUE
            // cleared.
            if (i + 1 == mContinuation.size())
                more.header.clearFlag(NSP_FLAG_DATA_CONTINUE);
            reaction.outputs.push_back(SimOutput{wireOf(more), delay});
        }
    }
    mContinuation.clear();
    return reaction;
}

std::vector<std::vector<std::uint8_t>> NspSimDevice::takeWatchRequests()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWatchRequests.takeOutgoing(mQueried ? mConfig.connectionId : 0);
}

std::vector<std::uint8_t> NspSimDevice::wireOf(const Answer& answer)
{
    NspHeader header = answer.header;
    // DataSize is taken from the actual data, so fault answers that resized their data stay
    // consistent on the wire.
    header.DataSize = static_cast<std::uint32_t>(answer.data.size());
    std::vector<std::uint8_t> wire(NSP_HEADER_SIZE);
    header.writeWire(wire);
    wire.insert(wire.end(), answer.data.begin(), answer.data.end());
    return wire;
}

NspSimDevice::Answer NspSimDevice::answerFor(const NspPacket& request) const
{
    Answer a;
    a.header.Id = request.header().Id;
    a.header.SubId = request.header().SubId;
    a.header.Flags = NSP_FLAG_DEVICE | NSP_FLAG_ACK;
    a.header.ConnectionId = mQueried ? mConfig.connectionId : request.header().ConnectionId;
    a.header.PacketNumber = request.header().PacketNumber;
    return a;
}

NspSimDevice::Answer NspSimDevice::refuse(const NspPacket& request, std::uint8_t errorFlags) const
{
    Answer a = answerFor(request);
    // Drops ACK but keeps the echoed id, sub-id, packet number and connection id; a refusal
    // carries no data.
    a.header.Flags = NSP_FLAG_DEVICE;
    a.header.ErrorFlags = errorFlags;
    return a;
}

NspSimDevice::Answer NspSimDevice::execute(const NspPacket& request)
{
    const std::uint8_t sub = request.header().SubId;
    // The waypoint count of a watch that was given waypoint records is the watch's.
    const bool watchWaypoints =
        request.header().Id == NSP_MSG_ID_APP_CUSTOM && sub == 2 && mWatch.servesWaypoints();
    // Dispatch order is files, then watch, then the built-in commands; the first model that
    // returns an answer ends the search.
    if (std::optional<SimFilesAnswer> f =
            watchWaypoints ? std::nullopt : mFiles.execute(request, mConfig.maxPacketDataLength)) {
        if (f->errorFlags != 0)
            return refuse(request, f->errorFlags);
        Answer a = answerFor(request);
        a.data = std::move(f->data);
        return a;
    }
    if (std::optional<SimWatchAnswer> w = mWatch.execute(request, mConfig.maxPacketDataLength)) {
        if (w->errorFlags != 0)
            return refuse(request, w->errorFlags);
        Answer a = answerFor(request);
        // The watch's first packet becomes this answer; the rest wait in mContinuation for handle
        // to number and send.
        a.data = std::move(w->packets.front());
        mContinuation.assign(std::make_move_iterator(w->packets.begin() + 1),
                             std::make_move_iterator(w->packets.end()));
        return a;
    }
    switch (request.header().Id) {
    case NSP_MSG_ID_QUERY: {
        if (sub != NSP_MSG_SUBID_QUERY)
            break;
        // Set before answerFor so that the query's own answer already carries the configured
        // connection id.
        mQueried = true;
        Answer a = answerFor(request);
        a.header.SubId =
            mConfig.extendedQuery ? NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE : NSP_MSG_SUBID_QUERY_RESPONSE;
        // NspExtendedDeviceInfo: name[16] serial[16] sw hw bsl (NspVersion) maxPacketDataLength u32;
        // the basic NspDeviceInfo is its first 40 bytes.
        Util::ByteWriter w;
        // The basic record is 16 + 16 + 4 + 4 = 40 bytes; the extended one adds the bootloader
        // version and the u32 limit, for 48.
        w.fixedString(mConfig.name, 16).fixedString(mConfig.serial, 16);
        putVersion(w, mConfig.software);
        putVersion(w, mConfig.hardware);
        if (mConfig.extendedQuery) {
            putVersion(w, mConfig.bootloader);
            w.u32le(mConfig.maxPacketDataLength);
        }
        a.data = w.take();
        return a;
    }
    case NSP_MSG_ID_LOGIN:
        if (sub == NSP_MSG_SUBID_LOGIN) {
            if (request.getDataSize() < 8)
                return refuse(request, NSP_ERROR_FLAG_FAILED);
            // The bytes are kept even when the login is refused, and a refused login clears
            // mLoggedIn.
            std::copy_n(request.data().begin(), 8, mLastLogin.begin());
            mLoggedIn = !mConfig.login || *mConfig.login == mLastLogin;
            return mLoggedIn ? answerFor(request) : refuse(request, NSP_ERROR_FLAG_FAILED);
        }
        if (sub == NSP_MSG_SUBID_LOGOUT) {
            mLoggedIn = false;
            return answerFor(request);
        }
        if (sub == NSP_MSG_SUBID_IS_ALIVE) {
            Answer a = answerFor(request);
            a.header.SubId = NSP_MSG_SUBID_ALIVE;
            return a;
        }
        break;
    case NSP_MSG_ID_SYSTEM:
        if (sub == NSP_MSG_SUBID_RESET || sub == NSP_MSG_SUBID_UPDATE_MODE ||
            sub == NSP_MSG_SUBID_START_APP || sub == NSP_MSG_SUBID_POWEROFF) {
            ++mSystemCommands[sub];
            return answerFor(request);
        }
        break;
    case NSP_MSG_ID_SET:
        return setCommand(request);
    case NSP_MSG_ID_FLASH:
    case NSP_MSG_ID_RAM:
    case NSP_MSG_ID_EEPROM:
    case NSP_MSG_ID_EXT_FLASH:
        // Ids 4..7 map to areas 0..3 in SimArea order.
        return memoryCommand(request, static_cast<SimArea>(request.header().Id - NSP_MSG_ID_FLASH));
    case NSP_MSG_ID_DEBUG:
        return displayCommand(request);
    default:
        break;
    }
    return refuse(request, NSP_ERROR_FLAG_NOT_SUPPORTED);
}

NspSimDevice::Answer NspSimDevice::setCommand(const NspPacket& request)
{
    Util::ByteReader in(request.payload());
    Util::ByteWriter out;
    switch (request.header().SubId) {
    case NSP_MSG_SUBID_SET_TIME: {
        // NspDateTime: year u16, month u8, day u8, hour u8, minute u8, millisecond u16; the time
        // setter fills the last three.
        if (in.size() < 8)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        // The time fields sit at offsets 4..7 of the 8-byte NspDateTime; the date bytes are
        // ignored.
        const std::uint8_t hour = in.peekAt<std::uint8_t>(4, Util::Endian::Little);
        const std::uint8_t minute = in.peekAt<std::uint8_t>(5, Util::Endian::Little);
        const std::uint16_t ms = in.peekAt<std::uint16_t>(6, Util::Endian::Little);
        // The millisecond counts within the minute, so 59999 is its top value.
        if (hour > 23 || minute > 59 || ms > 59999)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        mConfig.hour = hour;
        mConfig.minute = minute;
        mConfig.millisecond = ms;
        return answerFor(request);
    }
    case NSP_MSG_SUBID_SET_DATE: {
        if (in.size() < 8)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        // Reads the first four bytes; the time part is ignored.
        const std::uint16_t year = in.u16le();
        const std::uint8_t month = in.u8();
        const std::uint8_t day = in.u8();
        if (!validDate(year, month, day))
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        mConfig.year = year;
        mConfig.month = month;
        mConfig.day = day;
        return answerFor(request);
    }
    case NSP_MSG_SUBID_GET_TIME: {
        // NspTime: hour u8, minute u8, millisecond (within the minute) u16.
        Answer a = answerFor(request);
        // Get commands report the raw configured fields, so values set through setConfig go out
        // unchecked.
        out.u8(mConfig.hour).u8(mConfig.minute).u16le(mConfig.millisecond);
        a.data = out.take();
        return a;
    }
    case NSP_MSG_SUBID_GET_DATE: {
        // NspDate: year u16, month u8, day u8.
        Answer a = answerFor(request);
        out.u16le(mConfig.year).u8(mConfig.month).u8(mConfig.day);
        a.data = out.take();
        return a;
    }
    case NSP_MSG_SUBID_GET_BATTERY_STATUS: {
        // NspBatteryStatus: flags u8, chargeLevel u8, chargeCycles u16.
        Answer a = answerFor(request);
        out.u8(mConfig.batteryFlags).u8(mConfig.batteryLevel).u16le(mConfig.batteryCycles);
        a.data = out.take();
        return a;
    }
    default:
        return refuse(request, NSP_ERROR_FLAG_NOT_SUPPORTED);
    }
}

NspSimDevice::Answer NspSimDevice::memoryCommand(const NspPacket& request, SimArea area)
{
    std::vector<std::uint8_t>& mem = mImages[areaIndex(area)];
    const auto size = static_cast<std::uint64_t>(mem.size());
    const std::span<const std::uint8_t> payload = request.payload();
    // NspPos: address u32, length u32.
    if (request.header().SubId > NSP_MSG_SUBID_ERASE)
        return refuse(request, NSP_ERROR_FLAG_NOT_SUPPORTED);
    if (payload.size() < 8)
        return refuse(request, NSP_ERROR_FLAG_FAILED);
    Util::ByteReader in(payload);
    const std::uint32_t address = in.u32le();
    const std::uint32_t length = in.u32le();

    switch (request.header().SubId) {
    case NSP_MSG_SUBID_READ: {
        // 8 bytes of room go to the echoed NspPos in front of the data.
        const std::uint32_t room =
            std::min<std::uint32_t>(mConfig.maxPacketDataLength, NSP_MAX_DATA_SIZE - 8);
        // The test is written as length > size - address after address > size, so it cannot
        // overflow. In a 262144-byte flash, address 262100 with length 100 fails because only 44
        // bytes remain.
        if (length == 0 || length > room || address > size || length > size - address)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        Answer a = answerFor(request);
        Util::ByteWriter out;
        out.u32le(address).u32le(length).bytes(mem.data() + address, length);
        a.data = out.take();
        return a;
    }
    case NSP_MSG_SUBID_WRITE: {
        // The data after NspPos must be exactly length bytes; a 16-byte write that sends 15 is
        // refused.
        if (length != in.remaining() || address > size || length > size - address)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        in.copyTo(std::span<std::uint8_t>(mem.data() + address, length));
        return answerFor(request);
    }
    // Only erase reaches the default, because larger sub-ids were refused above.
    default: { // erase
        if (address > size)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        // The sum is taken in 64 bits and clamped to the area, so length 0xFFFFFFFF erases to the
        // end. An address equal to the size erases nothing and still succeeds.
        const std::uint64_t end = std::min<std::uint64_t>(size, std::uint64_t{address} + length);
        std::fill(mem.begin() + address, mem.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
        return answerFor(request);
    }
    }
}

NspSimDevice::Answer NspSimDevice::displayCommand(const NspPacket& request)
{
    switch (request.header().SubId) {
    case NSP_MSG_SUBID_DISPLAY_CAPTURE_START:
        mDisplayCaptured = true;
        return answerFor(request);
    case NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP:
        mDisplayCaptured = false;
        return answerFor(request);
    case NSP_MSG_SUBID_DISPLAY_SET: {
        // NspDebugDisplayData: x u8, y u8, width u16, then the row; store what arrived.
        const std::span<const std::uint8_t> payload = request.payload();
        if (payload.size() < kDisplayHeaderSize)
            return refuse(request, NSP_ERROR_FLAG_FAILED);
        Util::ByteReader in(payload);
        const std::uint8_t x = in.u8();
        const std::uint8_t y = in.u8();
        // The width field is read and discarded; the stored length comes from the bytes received.
        in.u16le();
        // Clipped at the right edge: x 250 with 10 row bytes stores 6.
        const std::size_t n = std::min<std::size_t>(in.remaining(), kDisplaySize - x);
        const auto row = in.bytes(n);
        std::copy(row.begin(), row.end(),
                  mDisplay.begin() + static_cast<std::ptrdiff_t>(y) * kDisplaySize + x);
        // The same clipped row also goes to the files model.
        mFiles.displayRow(x, y, row.data(), row.size());
        return answerFor(request);
    }
    case NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE:
        mDisplayReversed = !mDisplayReversed;
        return answerFor(request);
    case NSP_MSG_SUBID_DISPLAY_TOGGLE_BACKLIGHT:
        mBacklightOn = !mBacklightOn;
        return answerFor(request);
    default:
        return refuse(request, NSP_ERROR_FLAG_NOT_SUPPORTED);
    }
}

} // namespace Sim

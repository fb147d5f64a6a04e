/*
 * Answers the simulated watch's application commands and its debug event-log read from state that
 * tests set and read back through setters and getters, each of which takes the single mutex.
 * execute() takes that mutex, dispatches on the sub-id, and either builds an answer with the ok,
 * refused and iterator helpers or returns nothing so that the request goes to other handlers. The
 * slice iterator keeps a cursor (mSlice, mRecord) shared by iteratorStep and dataNext: 11/8 and
 * 11/9 report failure until 11/7 has run, and 11/11 until 11/10 has run. The custom-mode, SGEE and
 * PMEM writes all go through writeInto.
 */
#include "tests/sim/NspSimWatch.h"

#include "Common/ByteReader.h"

#include <algorithm>
#include <stdexcept>

namespace Sim
{

namespace
{

// Status byte of an iterator answer when there is no slice, no current slice or no record left.
constexpr std::uint8_t kStepFailed = 0x01;
// Status byte of 11/8 once the cursor is on the last slice.
constexpr std::uint8_t kPastEnd = 0x08;

// An acknowledged answer in one packet; with no data, that packet is empty.
SimWatchAnswer ok(SimBytes data = {})
{
    SimWatchAnswer a;
    a.packets.push_back(std::move(data));
    return a;
}

// A refusal carries its flags together with one empty packet.
SimWatchAnswer refused(std::uint8_t flags)
{
    SimWatchAnswer a;
    a.errorFlags = flags;
    a.packets.emplace_back();
    return a;
}

// The iterator answer layout {u8 0, u8 status, u16le count}; the status sits at index 1, which is
// where the status override writes.
SimBytes iterator(std::uint8_t status, std::uint16_t count = 0)
{
    Util::ByteWriter w;
    w.u8(0).u8(status).u16le(count);
    return w.take();
}

} // namespace

// Example: {03 00 'a' 'b' 'c' 00 00} gives the single record "abc" and stops at the zero length. A
// lone trailing byte is ignored because a length needs two.
std::vector<SimBytes> NspSimWatch::recordsOf(const SimBytes& sliceBody)
{
    std::vector<SimBytes> records;
    Util::ByteReader in(sliceBody);
    while (in.remaining() >= 2) {
        const std::uint16_t n = in.u16le();
        if (n == 0)
            break;
        if (n > in.remaining())
            throw std::invalid_argument("slice record runs past the end of the slice");
        const auto bytes = in.bytes(n);
        records.emplace_back(bytes.begin(), bytes.end());
    }
    return records;
}

void NspSimWatch::setSlices(std::vector<std::vector<SimBytes>> slices)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSlices = std::move(slices);
    // New slices invalidate the cursor, so 11/7 must run again before 11/9 to 11/11 succeed.
    mSlice.reset();
    mRecord.reset();
}

void NspSimWatch::setPieceSize(std::uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The lower bound of 1 keeps dataNext's loop advancing on a non-empty record; the upper bound
    // is the room one packet has after its 8-byte header.
    mPieceSize = std::clamp<std::uint32_t>(bytes, 1, NSP_MAX_DATA_SIZE - 8);
}

void NspSimWatch::setStatusOverride(std::uint8_t subId, std::optional<std::uint8_t> status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (status)
        mStatusOverride[subId] = *status;
    else
        mStatusOverride.erase(subId);
}

void NspSimWatch::setSettingsRecord(SimBytes record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSettingsRecord = std::move(record);
}

std::optional<SimBytes> NspSimWatch::settingsRecord() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSettingsRecord;
}

std::size_t NspSimWatch::settingsWrites() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSettingsWrites;
}

void NspSimWatch::setWaypoints(std::vector<SimBytes> records)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWaypoints = std::move(records);
    mServesWaypoints = true;
}

std::vector<SimBytes> NspSimWatch::waypoints() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaypoints;
}

void NspSimWatch::setPMem(SimBytes bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPMem = std::move(bytes);
}

SimBytes NspSimWatch::pmem() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPMem;
}

void NspSimWatch::setAppStatus(std::uint32_t errorCode, std::uint8_t status)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAppError = errorCode;
    mAppStatus = status;
}

void NspSimWatch::setSgeeAge(const std::array<std::uint8_t, kAgeSize>& record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSgeeAge = record;
}

void NspSimWatch::setGlonassAge(const std::array<std::uint8_t, kAgeSize>& record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mGlonassAge = record;
}

void NspSimWatch::setSerial(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // 15 characters is the width of the fixed serial field that 11/30 answers with.
    mSerial = serial.substr(0, 15);
}

std::string NspSimWatch::serial() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSerial;
}

void NspSimWatch::setSelfTestResults(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSelfTest = text;
}

void NspSimWatch::setEventLog(SimBytes bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEventLog = std::move(bytes);
}

void NspSimWatch::queueEventLogRecords(std::vector<SimBytes> records)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (SimBytes& r : records)
        mEventLogQueue.push_back(std::move(r));
}

std::size_t NspSimWatch::eventLogRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEventLogRequests;
}

void NspSimWatch::setRunTimeFlags(std::uint32_t flags)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRunTimeFlags = flags;
}

std::uint32_t NspSimWatch::runTimeFlags() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRunTimeFlags;
}

std::uint32_t NspSimWatch::modeFlags() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mModeFlags;
}

void NspSimWatch::setFailingFinalize(std::set<std::uint32_t> addresses)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailingFinalize = std::move(addresses);
}

std::vector<SimFinalize> NspSimWatch::finalizes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFinalizes;
}

SimBytes NspSimWatch::customModes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCustomModes;
}

SimBytes NspSimWatch::sgee() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSgee;
}

std::size_t NspSimWatch::commandCount(std::uint8_t subId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mCommands.find(subId);
    return it == mCommands.end() ? 0 : it->second;
}

// Runs with mMutex already held by execute(). Sub-ids 7 and 8 clear the record cursor, so 11/10
// has to run again before 11/11 returns records.
SimWatchAnswer NspSimWatch::iteratorStep(std::uint8_t sub)
{
    switch (sub) {
    case 6:
        // The count is cast to 16 bits, so more than 65535 slices would be reported modulo 65536.
        return ok(iterator(0, static_cast<std::uint16_t>(mSlices.size())));
    case 7:
        mRecord.reset();
        if (mSlices.empty()) {
            mSlice.reset();
            return ok(iterator(kStepFailed));
        }
        mSlice = 0;
        return ok(iterator(0));
    case 8:
        mRecord.reset();
        // Past the end, the cursor stays on the last slice, so 11/9 still counts that slice's
        // records.
        if (!mSlice || *mSlice + 1 >= mSlices.size())
            return ok(iterator(kPastEnd));
        ++*mSlice;
        return ok(iterator(0));
    case 9:
        if (!mSlice)
            return ok(iterator(kStepFailed));
        return ok(iterator(0, static_cast<std::uint16_t>(mSlices[*mSlice].size())));
    // execute() sends only 6 to 10 here, so this branch handles 10 alone.
    default: // 10
        if (!mSlice)
            return ok(iterator(kStepFailed));
        mRecord = 0;
        return ok(iterator(0));
    }
}

// Runs with mMutex held. Example: a 2500-byte record with a piece size of 1024 gives packets of
// 1024, 1024 and 452 bytes. The do-while still sends one packet with n = 0 for an empty record.
SimWatchAnswer NspSimWatch::dataNext()
{
    if (!mSlice || !mRecord || *mRecord >= mSlices[*mSlice].size()) {
        Util::ByteWriter w;
        w.u8(0).u8(kStepFailed).u16le(0).u32le(0);
        return ok(w.take());
    }
    // The record index advances before the packets are built, so the next 11/11 returns the
    // following record.
    const SimBytes& record = mSlices[*mSlice][(*mRecord)++];
    SimWatchAnswer a;
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(mPieceSize, record.size() - at);
        Util::ByteWriter w;
        w.u8(0).u8(0).u16le(0).u32le(static_cast<std::uint32_t>(n)).bytes(record.data() + at, n);
        a.packets.push_back(w.take());
        at += n;
    } while (at < record.size());
    return a;
}

// The end is computed in 64 bits so that address + length cannot wrap. Example: a 100-byte image
// with address 96 and length 8 ends at 104; a growing image is resized to 104 with 0xFF padding
// before the copy, while a non-growing one is refused.
SimWatchAnswer NspSimWatch::writeInto(SimBytes& image, const NspPacket& request, bool grow)
{
    const auto payload = request.payload();
    if (payload.size() < 8)
        return refused(NSP_ERROR_FLAG_FAILED);
    Util::ByteReader in(payload);
    const std::uint32_t address = in.u32le();
    const std::uint32_t length = in.u32le();
    if (length != in.remaining())
        return refused(NSP_ERROR_FLAG_FAILED);
    const std::uint64_t end = std::uint64_t{address} + length;
    if (end > image.size()) {
        // Custom modes and SGEE files grow with what arrives; at most 16 MiB.
        if (!grow || end > 16u * 1024 * 1024)
            return refused(NSP_ERROR_FLAG_FAILED);
        image.resize(static_cast<std::size_t>(end), 0xFF);
    }
    // The bounds checks above guarantee the target range lies inside the image.
    in.copyTo(std::span<std::uint8_t>(image.data() + address, length));
    return ok();
}

std::optional<SimWatchAnswer> NspSimWatch::execute(const NspPacket& request, std::uint32_t room)
{
    const std::uint8_t id = request.header().Id;
    const std::uint8_t sub = request.header().SubId;
    // This branch takes its own lock because it returns before the shared lock below.
    if (id == NSP_MSG_ID_DEBUG && sub == NSP_MSG_SUBID_EVENT_LOG_GET) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mEventLogRequests;
        SimBytes record;
        if (!mEventLogQueue.empty()) {
            record = std::move(mEventLogQueue.front());
            mEventLogQueue.pop_front();
        }
        // A queued record is sent once and then dropped; an empty queued record falls back to the
        // fixed log.
        const SimBytes& log = record.empty() ? mEventLog : record;
        const std::size_t n = std::min<std::size_t>(log.size(), NSP_MAX_DATA_SIZE - 8);
        Util::ByteWriter w;
        // The full length is reported even when only the first NSP_MAX_DATA_SIZE - 8 bytes fit in
        // the packet.
        w.u32le(0).u32le(static_cast<std::uint32_t>(log.size())).bytes(log.data(), n);
        return ok(w.take());
    }
    if (id != NSP_MSG_ID_APP_CUSTOM)
        return std::nullopt;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mUnsupported.count(sub))
        return SimWatchAnswer{NSP_ERROR_FLAG_NOT_SUPPORTED, {}};
    const auto payload = request.payload();
    Util::ByteReader in(payload);
    switch (sub) {
    case 0:
        // Without a settings record both sub-ids return nothing, so the request is left to other
        // handlers.
        if (!mSettingsRecord)
            return std::nullopt;
        return ok(*mSettingsRecord);
    case 1:
        if (!mSettingsRecord)
            return std::nullopt;
        mSettingsRecord = SimBytes(payload.begin(), payload.end());
        ++mSettingsWrites;
        return ok();
    case 2: {
        if (!mServesWaypoints)
            return std::nullopt;
        Util::ByteWriter w;
        w.u32le(static_cast<std::uint32_t>(mWaypoints.size()));
        return ok(w.take());
    }
    case 3: {
        // A payload too short for an index yields ~0u, which is never below the size, so it is
        // refused.
        const std::uint32_t index = payload.size() >= 4 ? in.u32le() : ~0u;
        if (index >= mWaypoints.size())
            return refused(NSP_ERROR_FLAG_FAILED);
        Util::ByteWriter w;
        w.u32le(0).bytes(mWaypoints[index]);
        return ok(w.take());
    }
    case 5:
        if (payload.size() <= 4)
            return refused(NSP_ERROR_FLAG_FAILED);
        // The first 4 bytes of the request are skipped; a payload of 4 bytes or fewer has no
        // record and is refused.
        mWaypoints.emplace_back(payload.begin() + 4, payload.end());
        return ok();
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11: {
        SimWatchAnswer a = sub == 11 ? dataNext() : iteratorStep(sub);
        const auto it = mStatusOverride.find(sub);
        // Every iterator answer has a data packet of at least 4 bytes, so index 1 always exists.
        if (it != mStatusOverride.end())
            a.packets.front().at(1) = it->second;
        return a;
    }
    case 13:
    case 26:
        if (payload.size() < 4)
            return refused(NSP_ERROR_FLAG_FAILED);
        (sub == 13 ? mModeFlags : mRunTimeFlags) = in.u32le();
        return ok();
    case 25: {
        Util::ByteWriter w;
        w.u32le(mRunTimeFlags);
        return ok(w.take());
    }
    case 4:
    case 15:
    case 17:
    case 20:
    case 27:
    case 31:
    case 34:
    case 35:
        ++mCommands[sub];
        // 15 also discards the custom-mode image and 4 clears the waypoints; every sub-id in this
        // group is counted.
        if (sub == 15)
            mCustomModes.clear();
        if (sub == 4)
            mWaypoints.clear();
        return ok();
    case 16:
        return writeInto(mCustomModes, request, true);
    case 18:
        return writeInto(mSgee, request, true);
    case 22:
        return writeInto(mPMem, request, false);
    case 23: {
        if (payload.size() < 8)
            return refused(NSP_ERROR_FLAG_FAILED);
        const std::uint32_t address = in.u32le();
        const std::uint32_t length = in.u32le();
        const std::uint32_t packetRoom = std::min<std::uint32_t>(room, NSP_MAX_DATA_SIZE - 8);
        // The checks cap the read at one packet's room and stay inside PMEM; address is tested
        // first so that mPMem.size() - address cannot wrap.
        if (length == 0 || length > packetRoom || address > mPMem.size() || length > mPMem.size() - address)
            return refused(NSP_ERROR_FLAG_FAILED);
        Util::ByteWriter w;
        w.u32le(address).u32le(length).bytes(mPMem.data() + address, length);
        return ok(w.take());
    }
    case 24: {
        if (payload.size() < 8)
            return refused(NSP_ERROR_FLAG_FAILED);
        SimFinalize f;
        f.address = in.u32le();
        // The second word is skipped; everything after it is kept as the checksum text.
        in.u32le();
        const auto text = in.bytes(in.remaining());
        f.checksum.assign(text.begin(), text.end());
        mFinalizes.push_back(std::move(f));
        return ok();
    }
    case 38: {
        Util::ByteWriter w;
        w.u32le(mAppError).u8(mAppStatus).u8(0).u8(0).u8(0);
        return ok(w.take());
    }
    case 21:
        return ok(SimBytes(mSgeeAge.begin(), mSgeeAge.end()));
    case 41:
        return ok(SimBytes(mGlonassAge.begin(), mGlonassAge.end()));
    case 30: {
        if (payload.size() < 9)
            return refused(NSP_ERROR_FLAG_FAILED);
        // A zero byte 8 marks a write, whose serial (at most 15 bytes, cut at the first NUL)
        // replaces the stored one; any other value only reads.
        if (payload[8] == 0) {
            const auto field = payload.subspan(9, std::min<std::size_t>(15, payload.size() - 9));
            const auto nul = std::find(field.begin(), field.end(), 0);
            mSerial.assign(field.begin(), nul);
        }
        Util::ByteWriter w;
        w.u64le(0).u8(payload[8]).fixedString(mSerial, 15);
        return ok(w.take());
    }
    case 39: {
        if (payload.size() < 4)
            return refused(NSP_ERROR_FLAG_FAILED);
        const std::uint32_t count = in.u32le();
        // Each area is 36 bytes: a u32 address and a 32-byte checksum. The cap of 28 areas gives 4
        // + 28 * 36 = 1012 bytes, the answer size padded to below.
        if (count > 28 || payload.size() < 4 + 36u * count)
            return refused(NSP_ERROR_FLAG_FAILED);
        std::vector<std::uint32_t> failing;
        for (std::uint32_t i = 0; i < count; ++i) {
            SimFinalize f;
            f.address = in.u32le();
            static const char* const kDigits = "0123456789abcdef";
            // Each checksum byte becomes two lowercase hex digits, so 32 bytes give the 64 digits
            // that SimFinalize holds.
            for (std::uint8_t b : in.bytes(32)) {
                f.checksum.push_back(kDigits[b >> 4]);
                f.checksum.push_back(kDigits[b & 15]);
            }
            if (mFailingFinalize.count(f.address))
                failing.push_back(f.address);
            mFinalizes.push_back(std::move(f));
        }
        Util::ByteWriter w;
        w.u32le(static_cast<std::uint32_t>(failing.size()));
        for (std::uint32_t address : failing)
            w.u32le(address).bytes(SimBytes(32, 0));
        // Example: one failing area takes 4 + 36 = 40 bytes, followed by 972 zero bytes; with at
        // most 28 areas the subtraction cannot go below zero.
        w.bytes(SimBytes(1012 - w.size(), 0));
        return ok(w.take());
    }
    case 40: {
        Util::ByteWriter w;
        w.u64le(0).bytes(reinterpret_cast<const std::uint8_t*>(mSelfTest.data()), mSelfTest.size());
        return ok(w.take());
    }
    default:
        // Other sub-ids return nothing and are left to other handlers.
        return std::nullopt;
    }
}

void NspSimWatch::setUnsupported(std::set<std::uint8_t> subIds)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUnsupported = std::move(subIds);
}

} // namespace Sim

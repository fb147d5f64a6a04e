/*
 * Simulates an ACW dive computer over a byte stream. receive gathers bytes in mPending until
 * requestLength reports a whole request, records it, drops it on a nonzero XOR, and otherwise
 * passes it to react. react counts the request and fires fault rules, asks execute for a header
 * and data from the EEPROM, the RAM, the write-enable state or profilePiece, then lets the faults
 * reshape the answer before it sets the count byte, appends the checksum and applies truncation
 * and noise. The public members take mMutex; react, execute and profilePiece run with it held.
 */
#include "tests/sim/AcwSimDevice.h"

#include "tests/sim/ZarSimDevice.h"

#include <algorithm>

namespace Sim
{

namespace
{

constexpr std::uint8_t kMarker = 0xA5;
constexpr std::size_t kMaxAnswerData = 34;
constexpr std::size_t kPiece = 32;

// Returns 0 for an empty vector, and for any vector whose last byte is the XOR of the others.
std::uint8_t xorOf(const std::vector<std::uint8_t>& bytes)
{
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum ^= b;
    return sum;
}

// The request's length from its first bytes; 0 while more are needed to tell, SIZE_MAX for a
// first byte that starts no request.
std::size_t requestLength(const std::vector<std::uint8_t>& b)
{
    switch (b[0]) {
    case 2:
    case 5:
        return 5;
    case 6:
        // A write is cmd, addr high, addr low, n, then n data bytes and the checksum, so n=3 gives
        // 8 bytes.
        return b.size() < 4 ? 0 : 5u + b[3];
    case 7:
    case 8:
    case 9:
        return 3;
    default:
        return SIZE_MAX;
    }
}

} // namespace

AcwSimDevice::AcwSimDevice(AcwSimConfig config)
    : DiveSimDevice(diveSimImage(config.eepromSize, config.seed),
                    diveSimImage(config.ramSize, config.seed + 1)),
      mConfig(config)
{
    // The identity bytes at 36..41 need an image of at least 42 bytes; a smaller image keeps its
    // random bytes.
    if (mEeprom.size() >= 42) {
        mEeprom[36] = config.modelCode;
        mEeprom[37] = config.firmware;
        std::copy(config.serial.begin(), config.serial.end(), mEeprom.begin() + 38);
    }
    // Seeds seed and seed+1 went to the EEPROM and RAM images; each generated profile takes the
    // next seed, so no two of them repeat those images.
    std::uint64_t seed = config.seed + 2;
    if (!config.profileData.empty())
        mProfiles = config.profileData;
    else
        for (std::uint32_t size : config.profileSizes)
            mProfiles.push_back(diveSimImage(size, seed++));
}

void AcwSimDevice::pokeEeprom(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t i = 0; i < bytes.size() && address + i < mEeprom.size(); ++i)
        mEeprom[address + i] = bytes[i];
}

std::vector<DiveReaction> AcwSimDevice::receive(std::span<const std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<DiveReaction> reactions;
    for (std::uint8_t byte : bytes) {
        mPending.push_back(byte);
        const std::size_t length = requestLength(mPending);
        // A byte that cannot start a request is thrown away alone, and the next byte starts a new
        // request.
        if (length == SIZE_MAX) {
            mPending.clear();
            continue;
        }
        if (length == 0 || mPending.size() < length)
            continue;
        std::vector<std::uint8_t> request;
        request.swap(mPending);
        // Requests with a bad checksum are recorded here too, but they never reach react, so
        // requestCount does not count them.
        mRequests.push_back(request);
        // The last byte is the XOR of the others: the XOR of all of them is 0.
        if (xorOf(request) != 0)
            continue;
        reactions.push_back(react(request));
    }
    return reactions;
}

DiveReaction AcwSimDevice::react(const std::vector<std::uint8_t>& request)
{
    // The count goes up before the answer is built, so a request whose answer a fault silences is
    // still counted.
    const std::vector<DiveFaultRule> faults = countAndFire(request[0]);
    Answer answer = execute(request);
    std::optional<std::uint8_t> count;
    // Long adds up to 200 bytes of 0xEE and Status forces the count byte; any other action passed
    // here inverts header bytes 1 and 2.
    const DiveFaultEffects effects = applyDiveFaults(faults, answer.data, [&](const DiveFaultRule& f) {
        if (f.action == DiveFaultAction::Long) {
            answer.data.insert(answer.data.end(), std::min<std::uint32_t>(f.arg, 200), 0xEE);
        } else if (f.action == DiveFaultAction::Status) {
            count = static_cast<std::uint8_t>(f.arg);
        } else {
            for (std::size_t i = 1; i < 3 && i < answer.header.size(); ++i)
                answer.header[i] = static_cast<std::uint8_t>(~answer.header[i]);
        }
    });
    DiveReaction reaction;
    reaction.portLoss = effects.portLoss;
    if (effects.portLoss || effects.silent)
        return reaction;
    DiveOutput out;
    out.delay = effects.delay;
    const bool badSum = effects.badChecksum;
    const std::optional<std::uint32_t> truncate = effects.truncate;
    // The count byte is the last header byte; a write answer carries no data.
    std::uint8_t& countByte = answer.header.back();
    // The count is recomputed from the data so that bytes added by Long are counted; writes and
    // empty answers keep their count byte.
    if (answer.header[0] != 6 && countByte != kMarker)
        countByte = static_cast<std::uint8_t>(answer.data.size());
    if (count)
        countByte = *count;
    out.wire = answer.header;
    if (answer.header[0] != 6 && answer.header.back() != kMarker)
        out.wire.insert(out.wire.end(), answer.data.begin(), answer.data.end());
    // The receiver checks the header as it stores it: an empty answer's marker takes the
    // place of byte 2.
    std::vector<std::uint8_t> stored = out.wire;
    // For an empty 4-byte answer the checksum covers cmd, addr high and the marker: header 05 12
    // 34 A5 gives 05^12^A5 = B2.
    if (answer.header.size() == 4 && answer.header[3] == kMarker)
        stored = {answer.header[0], answer.header[1], kMarker};
    // For write enable this gives 07 00 07; a bad-sum fault XORs 0x5A into the checksum.
    out.wire.push_back(static_cast<std::uint8_t>(xorOf(stored) ^ (badSum ? 0x5A : 0)));
    // Truncation can cut off the checksum too, and the noise is added after it.
    if (truncate && out.wire.size() > *truncate)
        out.wire.resize(*truncate);
    prependDiveLineNoise(out.wire, effects.noise);
    appendDiveLineNoise(out.wire, effects.noiseAfter);
    reaction.outputs.push_back(std::move(out));
    return reaction;
}

AcwSimDevice::Answer AcwSimDevice::execute(const std::vector<std::uint8_t>& r)
{
    Answer a;
    const std::uint8_t command = r[0];
    if (command == 7) {
        mWriteEnabled = true;
        a.header = {7, 0};
        return a;
    }
    if (command == 8 || command == 9)
        return profilePiece(command);
    // The address is big-endian: bytes 0x12 0x34 give 0x1234.
    const std::uint32_t address = r[1] * 256u + r[2];
    const std::uint32_t n = r[3];
    a.header = {command, r[1], r[2], static_cast<std::uint8_t>(n)};
    if (command == 6) {
        if (!mWriteEnabled || address + n > mEeprom.size()) {
            a.header[3] = kMarker;
            return a;
        }
        // requestLength made the request 5+n bytes long, so r[4..4+n) holds exactly the data.
        std::copy(r.begin() + 4, r.begin() + 4 + n, mEeprom.begin() + address);
        return a;
    }
    const std::vector<std::uint8_t>& image = command == 5 ? mEeprom : mRam;
    // n=0, n over 34, or an area past the end of the image gets the empty answer.
    if (n == 0 || n > kMaxAnswerData || address + n > image.size()) {
        a.header[3] = kMarker;
        return a;
    }
    a.data.assign(image.begin() + address, image.begin() + address + n);
    return a;
}

AcwSimDevice::Answer AcwSimDevice::profilePiece(std::uint8_t command)
{
    Answer a;
    // A profile opens only when none is open: 8 restarts at the first profile and 9 moves to the
    // next one. While a profile is open, either command continues it.
    if (!mProfileOpen) {
        mProfile = command == 8 ? 0 : mProfile + 1;
        mProfilePos = 0;
        mProfileOpen = true;
    }
    // Past the last profile, the empty answer closes the profile; further 9s keep moving further
    // past the end, and an 8 starts over at the first.
    if (mProfile < 0 || static_cast<std::size_t>(mProfile) >= mProfiles.size()) {
        mProfileOpen = false;
        a.header = {command, kMarker};
        return a;
    }
    const std::vector<std::uint8_t>& profile = mProfiles[static_cast<std::size_t>(mProfile)];
    // A 70-byte profile goes out as 32, 32 and 6 bytes, and the short piece closes it. A 64-byte
    // profile stays open after its second piece and closes on the next call, which gets the empty
    // answer.
    const std::size_t n = std::min(kPiece, profile.size() - mProfilePos);
    if (n == 0) {
        mProfileOpen = false;
        a.header = {command, kMarker};
        return a;
    }
    a.header = {command, static_cast<std::uint8_t>(n)};
    a.data.assign(profile.begin() + static_cast<std::ptrdiff_t>(mProfilePos),
                  profile.begin() + static_cast<std::ptrdiff_t>(mProfilePos + n));
    mProfilePos += n;
    if (n < kPiece)
        mProfileOpen = false;
    return a;
}

std::vector<std::vector<std::uint8_t>> AcwSimDevice::profiles() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProfiles;
}

bool AcwSimDevice::writeEnabled() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWriteEnabled;
}

std::vector<std::vector<std::uint8_t>> AcwSimDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

} // namespace Sim

/*
 * Simulates a ZAR dive computer behind the DiveSimDevice interface: receive feeds raw bytes to a
 * ZarProtocol parser and turns each complete request into one reaction. react executes the request
 * against the device state, applies any configured faults to the answer, and encodes the result
 * for the wire. All state is read and changed under mMutex, and the accessors return copies for
 * test checks. The diveSim helpers build seeded memory images and save them to disk.
 */
#include "tests/sim/ZarSimDevice.h"

#include "Duraridev/Protocol/ProtocolPacket.h"
#include "Duraridev/Protocol/ZarProtocol.h"
#include "tests/sim/NspSimDevice.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace Sim
{

std::vector<std::uint8_t> diveSimImage(std::uint32_t size, std::uint64_t seed)
{
    return NspSimDevice::defaultImage(SimArea::Flash, size, seed);
}

void diveSimSave(const std::vector<std::uint8_t>& bytes, const std::string& path)
{
    // The file at path changes only through the rename, so a failed write leaves it as it was.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp + " to " + path);
}

namespace
{

std::uint8_t serialOffsetOf(std::uint8_t id)
{
    // Example: device id 27 gives offset 36, and 10 gives 35.
    return (id == 0 || id >= 25) ? 36 : 35;
}

} // namespace

ZarSimDevice::ZarSimDevice(ZarSimConfig config)
    : DiveSimDevice(diveSimImage(config.eepromSize, config.seed),
                    diveSimImage(config.ramSize, config.seed + 1)),
      mConfig(config), mpParser(std::make_unique<Duraridev::ZarProtocol>()),
      mOcMixtures(diveSimImage(48, config.seed + 2)), mCcMixtures(diveSimImage(18, config.seed + 3))
{
    const std::uint8_t offset = serialOffsetOf(config.deviceId);
    // The serial is written only when the image holds all four of its bytes past the offset.
    if (mEeprom.size() >= offset + 4u)
        std::copy(config.serial.begin(), config.serial.end(), mEeprom.begin() + offset);
    for (std::uint8_t i = 0; i < kSlots; ++i) {
        mAlarms[i] = {i, static_cast<std::uint8_t>(i + 10), 0x20, 0x30};
        mTissue[i] = {i, 0x41, 0x42};
    }
    mSetPoint = {1, 2, 3, 4, 5, 6, 7, 8};
}

ZarSimDevice::~ZarSimDevice() = default;

std::vector<DiveReaction> ZarSimDevice::receive(std::span<const std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Duraridev::ProtocolPacket packet(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    mpParser->receivePacket(&packet);
    std::vector<DiveReaction> reactions;
    Duraridev::ZarPacket request;
    // Drains every complete request in the parser; bytes that form no complete packet give an
    // empty vector.
    while (mpParser->getReceivedPacket(request))
        reactions.push_back(react(request));
    return reactions;
}

DiveReaction ZarSimDevice::react(const Duraridev::ZarPacket& request)
{
    const std::vector<DiveFaultRule> faults = countAndFire(request.hdr.commandId);
    Answer answer = execute(request);
    // The lambda applies the answer-changing actions: Long appends arg bytes of 0xEE, capped at
    // 255 so the size still fits sizeLow; Status overwrites the first byte, adding one if the
    // answer is empty; the remaining action inverts up to the first three bytes.
    const DiveFaultEffects effects = applyDiveFaults(faults, answer.data, [&answer](const DiveFaultRule& f) {
        if (f.action == DiveFaultAction::Long) {
            answer.data.insert(answer.data.end(), f.arg, 0xEE);
            if (answer.data.size() > 255)
                answer.data.resize(255);
        } else if (f.action == DiveFaultAction::Status) {
            if (answer.data.empty())
                answer.data.push_back(0);
            answer.data[0] = static_cast<std::uint8_t>(f.arg);
        } else {
            for (std::size_t i = 0; i < 3 && i < answer.data.size(); ++i)
                answer.data[i] = static_cast<std::uint8_t>(~answer.data[i]);
        }
    });
    DiveReaction reaction;
    reaction.portLoss = effects.portLoss;
    // Port loss and silence both send nothing; only port loss is reported as such.
    if (effects.portLoss || effects.silent)
        return reaction;
    Duraridev::ZarPacket packet;
    packet.hdr.commandId = static_cast<Duraridev::ZarMsgId>(answer.command);
    packet.hdr.sizeLow = static_cast<std::uint8_t>(answer.data.size());
    std::copy(answer.data.begin(), answer.data.end(), packet.data.begin());
    DiveOutput out;
    out.delay = effects.delay;
    out.wire = Duraridev::ZarProtocol::encode(packet);
    // Flips bits of the last encoded byte after encoding, so the packet is sent with a bad frame
    // rather than bad content.
    if (effects.badChecksum)
        out.wire.back() ^= 0x5A;
    // Truncation applies only when the frame is longer than the limit.
    if (effects.truncate && out.wire.size() > *effects.truncate)
        out.wire.resize(*effects.truncate);
    prependDiveLineNoise(out.wire, effects.noise);
    appendDiveLineNoise(out.wire, effects.noiseAfter);
    reaction.outputs.push_back(std::move(out));
    return reaction;
}

ZarSimDevice::Answer ZarSimDevice::execute(const Duraridev::ZarPacket& r)
{
    Answer a;
    a.command = r.hdr.commandId;
    const std::uint8_t n = r.hdr.sizeLow;
    const auto& d = r.data;
    auto status = [&a](std::uint8_t s) { a.data = {s}; };
    switch (r.hdr.commandId) {
    case 15:
        a.data = {mConfig.deviceId, mConfig.software[0], mConfig.software[1], mConfig.software[2]};
        break;
    case 2:
    case 5: {
        const std::vector<std::uint8_t>& image = r.hdr.commandId == 5 ? mEeprom : mRam;
        // Address is big-endian: d {0x01, 0x20, 0x10} reads 16 bytes from 288.
        const std::uint32_t address = d[0] * 256u + d[1];
        const std::uint32_t count = d[2];
        // Recorded before validation, so rejected reads also appear in reads().
        mReads.emplace_back(address, count);
        // Count is capped at 252 so the three echoed bytes plus data fit the 255-byte size field.
        if (n != 3 || count == 0 || count > 252 || address + count > image.size()) {
            status(2);
            break;
        }
        a.data = {d[0], d[1], d[2]};
        a.data.insert(a.data.end(), image.begin() + address, image.begin() + address + count);
        break;
    }
    case 6: {
        const std::uint32_t address = d[0] * 256u + d[1];
        const std::uint32_t count = d[2];
        // n < 3 is checked before n - 3 is computed. Example: n 7 requires count 4; n 3 with count
        // 0 passes and only echoes.
        if (n < 3 || count != n - 3u || address + count > mEeprom.size()) {
            status(2);
            break;
        }
        std::copy(d.begin() + 3, d.begin() + 3 + count, mEeprom.begin() + address);
        a.data = {d[0], d[1], d[2]};
        break;
    }
    case 16:
        if (n != 7) {
            status(2);
            break;
        }
        mClock = ZarSimClock{d[0] * 256 + d[1], d[2], d[3], d[4], d[5], d[6]};
        status(1);
        break;
    case 1:
    case 11:
    case 17:
    case 32:
    case 65:
        status(1);
        break;
    case 48:
        a.data = mOcMixtures;
        break;
    case 56:
        a.data = mCcMixtures;
        break;
    case 49:
    case 57:
        (r.hdr.commandId == 49 ? mOcMixtures : mCcMixtures).assign(d.begin(), d.begin() + n);
        status(1);
        break;
    case 50:
        // The selector is taken modulo kSlots, so 9 selects slot 1; later stores go to this slot.
        mAlarmSlot = static_cast<std::uint8_t>(d[0] % kSlots);
        a.data.assign(mAlarms[mAlarmSlot].begin(), mAlarms[mAlarmSlot].end());
        break;
    case 51:
        if (n != 4) {
            status(2);
            break;
        }
        // Stores into the slot last selected by command 50, which is slot 0 if none was selected.
        std::copy(d.begin(), d.begin() + 4, mAlarms[mAlarmSlot].begin());
        status(1);
        break;
    case 52:
        mTissueSlot = static_cast<std::uint8_t>(d[0] % kSlots);
        a.data.assign(mTissue[mTissueSlot].begin(), mTissue[mTissueSlot].end());
        break;
    case 53:
        if (n != 3) {
            status(2);
            break;
        }
        std::copy(d.begin(), d.begin() + 3, mTissue[mTissueSlot].begin());
        a.data.assign(d.begin(), d.begin() + 3);
        break;
    case 54:
        a.data.assign(mSetPoint.begin(), mSetPoint.end());
        break;
    case 55:
        if (n != 8) {
            status(2);
            break;
        }
        std::copy(d.begin(), d.begin() + 8, mSetPoint.begin());
        status(1);
        break;
    case 58:
        // An empty request sets the mode to 0.
        mDiveMode = n > 0 ? d[0] : 0;
        status(1);
        break;
    case 64:
        mFreeDiveClear.assign(d.begin(), d.begin() + n);
        status(1);
        break;
    default:
        // Any unlisted command, including 15's neighbours, answers status 3.
        status(3);
        break;
    }
    return a;
}

void ZarSimDevice::setEeprom(std::vector<std::uint8_t> image)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replaces the whole image, so its size becomes the new bound for reads and writes.
    mEeprom = std::move(image);
}

void ZarSimDevice::setDeviceId(std::uint8_t id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfig.deviceId = id;
}

ZarSimClock ZarSimDevice::clock() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mClock;
}

std::vector<std::uint8_t> ZarSimDevice::mixtures(bool closedCircuit) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return closedCircuit ? mCcMixtures : mOcMixtures;
}

std::array<std::uint8_t, 4> ZarSimDevice::alarm(std::uint8_t slot) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Slot is taken modulo kSlots, as in the selector commands.
    return mAlarms[slot % kSlots];
}

std::array<std::uint8_t, 3> ZarSimDevice::tissue(std::uint8_t slot) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mTissue[slot % kSlots];
}

std::array<std::uint8_t, 8> ZarSimDevice::setPoint() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSetPoint;
}

std::uint8_t ZarSimDevice::diveMode() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDiveMode;
}

std::vector<std::uint8_t> ZarSimDevice::lastFreeDiveClear() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFreeDiveClear;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ZarSimDevice::reads() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReads;
}

} // namespace Sim

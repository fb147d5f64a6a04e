// A test-only ZAR dive model on DiveAbs, and a builder of its memory images.
//
// The model's log header (block 0), 19 bytes, then the parameter records:
//   0 u32 tag 0x45564944, 4 u8 sample interval (s), 5 u8 parameter count, 6 u8 dive mode,
//   7 u8 state, 8..11 four alarm flag bytes, 12 u16 year, 14 u8 month, 15 day, 16 hour,
//   17 minute, 18 second.
// gen_dive.py builds and reads the same images independently.
#pragma once

#include "Device/DiveZar/DiveVocabulary.h"
#include "Device/DiveZar/DiveZarAbs.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace DiveTest
{

using boost::property_tree::ptree;

// The first four header bytes, little-endian.
constexpr std::uint32_t kTag = 0x45564944;
constexpr std::uint16_t kHeaderSize = 19;

// ImageBuilder takes memorySize, fartAddress and logAreaLength from these configs; the two differ
// in name, memory size and log-area length among other fields.
inline const DiveDeviceConfig kUpgradeConfig = {
    "TestUpgrade", kUpgradeMemorySize, 36, kFartAddress, kUpgradeLogAreaLength, 240, 333};
inline const DiveDeviceConfig kFirstGenConfig = {
    "TestFirstGen", kFirstGenMemorySize, 35, kFartAddress, kFirstGenLogAreaLength, 120, 333};

// Built with an empty ZarHost pointer, the model talks to no device: tests fill its memory through
// load(). Only a pointer to the config is kept, so the config must outlive the model; the two
// inline globals do.
class TestDiveModel : public DiveAbs
{
  public:
    explicit TestDiveModel(const DiveDeviceConfig& config = kUpgradeConfig)
        : DiveAbs(std::shared_ptr<Duraridev::ZarHost>()), mConfig(&config)
    {
    }
    TestDiveModel(const NspExtendedDeviceInfo& info, const DiveDeviceConfig& config)
        : DiveAbs(info, std::shared_ptr<Duraridev::ZarHost>()), mConfig(&config)
    {
    }

    const DiveDeviceConfig* GetDeviceConfig() const override { return mConfig; }
    std::string getDeviceFamily() override { return "TestDive"; }
    std::string getClassName() override { return "TestDiveModel"; }

    // Returns 0 to reject a log when fewer than 19 bytes remain, the tag differs or the record
    // configuration fails; otherwise it returns 19 plus the bytes the configuration took.
    // headerCalls counts every call, rejected ones too.
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t size, ptree& log) override
    {
        ++headerCalls;
        if (size < kHeaderSize)
            return 0;
        std::uint8_t h[kHeaderSize];
        ReadLog(h, offset, kHeaderSize);
        // Byte 3 is widened before the shift because shifting a value of 0x80 or more left by 24
        // as int would overflow.
        const std::uint32_t tag = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
        if (tag != kTag) {
            DBG_ERROR("Invalid log tag: %08x/%08x", unsigned(tag), unsigned(kTag));
            return 0;
        }
        ptree& device = log.add_child("Device", ptree());
        device.put("name", "TestDive");
        device.put("serial", "1234");
        ptree& header = log.add_child("header", ptree());
        char when[40];
        // Year from bytes 12–13, little-endian; the headerBlock below gives
        // "2024-05-17T09:30:00.000".
        std::snprintf(when, sizeof(when), "%04d-%02d-%02dT%02d:%02d:%02d.000", h[12] | (h[13] << 8), h[14],
                      h[15], h[16], h[17], h[18]);
        header.put("DateTime", when);
        header.put("SampleInterval", int(h[4]));
        header.put("Diving.DiveMode", diveModeText(h[6], 6));
        // The sample interval and the record count come from bytes 4 and 5 and are stored before
        // the record configuration is parsed.
        mSampleInterval = h[4];
        mRecordCount = h[5];
        // A copy is advanced past the header, so `offset` still names the header start.
        std::uint16_t cfgAt = offset;
        AddLogOffset(cfgAt, kHeaderSize);
        const std::uint16_t cfg = ParseRecordConfig(cfgAt, static_cast<std::uint16_t>(size - kHeaderSize));
        if (cfg == 0)
            return 0;
        // A zero-time, zero-depth sample goes first, before the start flags are applied.
        ptree first;
        first.put("Time", 0);
        first.put("Depth", 0);
        log.add_child("Samples.Sample", first);
        SetStartFlags(h[7], h + 8, 4, log);
        return static_cast<std::uint16_t>(kHeaderSize + cfg);
    }

    void load(const std::vector<std::uint8_t>& image)
    {
        // At most kMemorySize bytes are copied; a longer image is cut off, and a shorter one
        // leaves the rest of the memory as it was.
        std::memcpy(GetMemoryPointer(), image.data(), std::min<std::size_t>(image.size(), kMemorySize));
    }

    // Test access to the decoding state.
    int& sampleTime() { return mSampleTime; }
    // These return references so tests can set the decoding state as well as read it.
    int& sampleInterval() { return mSampleInterval; }
    int& recordCount() { return mRecordCount; }
    int& lastState() { return mLastState; }
    std::vector<int>& alarmTable() { return mAlarmTable; }
    const ParameterInfoRecord& record(int i) const { return mRecordConfig[i]; }

    int headerCalls = 0;

  private:
    const DiveDeviceConfig* mConfig;
};

// Block encoders of a log body.
struct Param {
    char letter;
    std::uint8_t rate;
    std::uint8_t format;
};
inline std::uint8_t fmt(unsigned sizeCode, unsigned divisorCode, bool isSigned)
{
    // Size code in bits 0–1, divisor code from bit 2 up, sign in bit 7: fmt(1, 2, true) = 0x01 |
    // 0x08 | 0x80 = 0x89.
    return static_cast<std::uint8_t>((sizeCode & 3) | (divisorCode << 2) | (isSigned ? 0x80 : 0));
}

using Bytes = std::vector<std::uint8_t>;

inline void le16(Bytes& out, unsigned v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

inline Bytes headerBlock(int interval, const std::vector<Param>& params, int mode = 0, int state = 0,
                         std::initializer_list<int> flags = {0, 0, 0, 0}, int count = -1)
{
    // Block type 0, then the 19-byte header in the layout described above, then three bytes per
    // parameter: 20 + 3·params bytes in all. A `count` of -1 writes the number of listed
    // parameters; any other value lets a test declare a count that does not match the list.
    // `flags` must hold four values to keep the date at byte 12.
    Bytes out{0};
    le16(out, kTag & 0xFFFF);
    le16(out, kTag >> 16);
    out.push_back(static_cast<std::uint8_t>(interval));
    out.push_back(static_cast<std::uint8_t>(count < 0 ? int(params.size()) : count));
    out.push_back(static_cast<std::uint8_t>(mode));
    out.push_back(static_cast<std::uint8_t>(state));
    for (int f : flags)
        out.push_back(static_cast<std::uint8_t>(f));
    le16(out, 2024);
    for (int v : {5, 17, 9, 30, 0})
        out.push_back(static_cast<std::uint8_t>(v));
    for (const Param& p : params) {
        out.push_back(static_cast<std::uint8_t>(p.letter));
        out.push_back(p.rate);
        out.push_back(p.format);
    }
    return out;
}

// Sample block: first index, then the value bytes of each sample already laid out.
inline Bytes sampleBlock(unsigned first, unsigned count, const Bytes& values)
{
    // Block type 1, then first index and count as 16-bit little-endian values, then the values as
    // given.
    Bytes out{1};
    le16(out, first);
    le16(out, count);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    // Concatenates the parts in the order given.
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A memory image with a pointer block and logs placed anywhere in the ring.
class ImageBuilder
{
  public:
    // The pointer block sits at the configured address and takes 10 bytes (four 16-bit fields and
    // a 16-bit check), so the ring of logs runs from 10 bytes past it to logAreaLength past it.
    explicit ImageBuilder(const DiveDeviceConfig& config = kUpgradeConfig)
        : mImage(config.memorySize, 0), mP(config.fartAddress), mStart(config.fartAddress + 10),
          mEnd(config.fartAddress + config.logAreaLength)
    {
    }
    unsigned logStart() const { return mStart; }
    unsigned logEnd() const { return mEnd; }

    unsigned add(unsigned off, unsigned n) const
    {
        off += n;
        // Wraps once: with the end at E, an offset of E + 3 becomes start + 3. A step longer than
        // the ring would need more than one wrap.
        return off >= mEnd ? mStart + (off - mEnd) : off;
    }
    unsigned ringWrite(unsigned off, const Bytes& data)
    {
        // Each byte past the last ring byte continues at the ring start; the returned offset is
        // the one after the last byte written.
        for (std::uint8_t b : data) {
            mImage[off] = b;
            if (++off == mEnd)
                off = mStart;
        }
        return off;
    }
    // One log at `off` with its link header; returns the offset right after it.
    unsigned putLog(unsigned off, unsigned prev, unsigned next, const Bytes& body)
    {
        // The link header is the previous and next log offsets, then the body after add(off, 4);
        // both wrap.
        Bytes head;
        le16(head, prev);
        le16(head, next);
        ringWrite(off, head);
        return ringWrite(add(off, 4), body);
    }
    static unsigned fartCrc(const std::vector<std::uint8_t>& image, unsigned p)
    {
        // Each of the 8 field bytes is added together with its own address, keeping the low 16
        // bits: with all bytes zero at p = 100 the check is 8·100 + 28 = 828.
        unsigned sum = 0;
        for (unsigned i = 0; i < 8; ++i)
            sum += image[p + i] + p + i;
        return sum & 0xFFFF;
    }
    void putFart(unsigned last, unsigned logs, unsigned head, unsigned tail, int crc = -1)
    {
        Bytes b;
        for (unsigned v : {last, logs, head, tail})
            le16(b, v);
        std::copy(b.begin(), b.end(), mImage.begin() + mP);
        const unsigned c = crc < 0 ? fartCrc(mImage, mP) : unsigned(crc);
        mImage[mP + 8] = static_cast<std::uint8_t>(c & 0xFF);
        mImage[mP + 9] = static_cast<std::uint8_t>(c >> 8);
    }
    // Logs placed one after another from `tail`, properly linked; returns their offsets.
    std::vector<unsigned> chain(unsigned tail, const std::vector<Bytes>& bodies)
    {
        // First pass: each log's offset and the head after the last one; links need both
        // neighbours, so the writes come in a second pass. The first log's previous link is 0 and
        // the last one's next link is the head. With no bodies the head is `tail` and no pointer
        // block is written.
        std::vector<unsigned> offsets;
        unsigned off = tail;
        for (const Bytes& b : bodies) {
            offsets.push_back(off);
            off = add(off, unsigned(4 + b.size()));
        }
        mHead = off;
        for (std::size_t i = 0; i < bodies.size(); ++i)
            putLog(offsets[i], i ? offsets[i - 1] : 0, i + 1 < offsets.size() ? offsets[i + 1] : mHead,
                   bodies[i]);
        if (!offsets.empty())
            putFart(offsets.back(), unsigned(offsets.size()), mHead, tail);
        return offsets;
    }
    unsigned head() const { return mHead; }
    std::vector<std::uint8_t>& image() { return mImage; }

  private:
    std::vector<std::uint8_t> mImage;
    unsigned mP, mStart, mEnd, mHead = 0;
};

// The "log" children of a walk, as the DateTime texts or whole subtrees.
inline std::vector<ptree> logs(const ptree& tree)
{
    // Keeps only children keyed "log", in tree order, as whole subtrees.
    std::vector<ptree> out;
    for (const auto& [key, child] : tree)
        if (key == "log")
            out.push_back(child);
    return out;
}

inline std::string toXml(const ptree& tree)
{
    // Tab indentation, one per level, with a utf-8 declaration.
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

#ifdef ZIB_SOURCE_DIR
inline std::string sourceDir()
{
    // Available only when the build defines ZIB_SOURCE_DIR.
    return std::string(ZIB_SOURCE_DIR) + "/tests/Device/DiveZar";
}

inline std::string python(const std::string& args, int* status = nullptr)
{
    // `status`, when given, receives the exit status of gen_dive.py.
    return TestSupport::runCommand("python3 " + sourceDir() + "/gen_dive.py " + args, status);
}

inline std::vector<std::uint8_t> readFile(const std::string& path)
{
    return TestSupport::readFileBytes(path);
}
#endif

} // namespace DiveTest

// Shared pieces of the PMEM parser tests: the generator, the test schema and record builders.
#pragma once

#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace PMemTest
{

inline std::string sourceDir()
{
    return ZIB_SOURCE_DIR "/tests/Device/Logging/PMEM";
}

inline bool havePython()
{
    return TestSupport::haveTool("python3");
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    return TestSupport::readFileBytes(path);
}

// Runs gen_pmem.py with `args` and returns the bytes it wrote.
inline std::vector<uint8_t> generate(const std::string& args)
{
    const std::string out =
        (std::filesystem::temp_directory_path() / ("zib_pmem_" + std::to_string(::getpid()) + "_" +
                                                   std::to_string(std::hash<std::string>()(args)) + ".bin"))
            .string();
    std::string cmd = "python3 " + sourceDir() + "/gen_pmem.py " + args;
    // "corrupt KIND" takes the output after the kind.
    cmd += " " + out;
    int status = 0;
    TestSupport::runCommand(cmd, &status);
    auto data = readFile(out);
    std::filesystem::remove(out);
    return data;
}

inline boost::property_tree::ptree schema(const std::string& version = "3.0")
{
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(sourceDir() + "/schema.xml", tree,
                                   boost::property_tree::xml_parser::trim_whitespace);
    boost::property_tree::ptree log = tree.get_child("log");
    if (version.empty())
        log.erase("<xmlattr>");
    else
        log.put("<xmlattr>.version", version);
    return log;
}

inline std::string toXml(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree,
                                    boost::property_tree::xml_writer_make_settings<std::string>('\t', 1));
    return out.str();
}

// Little-endian record builder.
class Rec
{
  public:
    Rec& u8(unsigned v)
    {
        mBytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Rec& u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Rec& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Rec& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Rec& f32(float v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Rec& zeros(std::size_t n)
    {
        mBytes.insert(mBytes.end(), n, 0);
        return *this;
    }
    Rec& text(const std::string& s, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i)
            u8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    Rec& bytes(const std::vector<uint8_t>& b)
    {
        mBytes.insert(mBytes.end(), b.begin(), b.end());
        return *this;
    }
    const std::vector<uint8_t>& data() const { return mBytes; }
    unsigned size() const { return static_cast<unsigned>(mBytes.size()); }

  private:
    std::vector<uint8_t> mBytes;
};

// An episodic record: kind 3, u32 time stamp, u8 id, payload.
inline Rec episodic(uint32_t ts, unsigned id, const Rec& payload)
{
    return Rec().u8(3).u32(ts).u8(id).bytes(payload.data());
}

// The body of a header record (180 bytes): 2014-06-01 09:59, HR maximum 150 bpm (byte 39)
// and byte 38 at 120; the other fields zero.
inline std::vector<uint8_t> headerBody()
{
    std::vector<uint8_t> h(180, 0);
    h[0] = 0xDE;
    h[1] = 0x07;
    h[2] = 6;
    h[3] = 1;
    h[4] = 9;
    h[5] = 59;
    h[38] = 120;
    h[39] = 150;
    return h;
}

// A descriptor record: (id, offset, size) per periodic field.
inline Rec descriptors(std::initializer_list<std::array<unsigned, 3>> items)
{
    Rec r;
    r.u8(0).u16(static_cast<unsigned>(items.size()));
    for (const auto& i : items)
        r.u16(i[0]).u16(i[1]).u16(i[2]);
    return r;
}

// Feeds one record to the exercise parser.
inline void feed(Logging::PMemExerciseParser& p, const Rec& r)
{
    p.processDataBuffer(r.data().data(), r.size());
}

// The "Samples" children of a log, in order.
inline std::vector<const boost::property_tree::ptree*> samples(const boost::property_tree::ptree& log)
{
    std::vector<const boost::property_tree::ptree*> out;
    if (auto s = log.get_child_optional("Samples"))
        for (const auto& c : *s)
            out.push_back(&c.second);
    return out;
}

} // namespace PMemTest

// Helpers of the codec's tests: building TBEM bytes by hand and capturing the debug log.
#pragma once

#include "Common/debug.h"
#include "libtbem/src/BTML.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tbemtest
{

using Bytes = std::vector<std::uint8_t>;

inline Bytes header(const char* version = "0102")
{
    Bytes b{'T', 'B', 'E', 'M'};
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(version[i]));
    return b;
}

// A chunk header with the writer's escaping rule, then the payload.
inline void chunk(Bytes& out, std::uint16_t id, const Bytes& payload)
{
    if (id >= 255) {
        out.push_back(0xFF);
        out.push_back(static_cast<std::uint8_t>(id & 0xFF));
        out.push_back(static_cast<std::uint8_t>(id >> 8));
    } else {
        out.push_back(static_cast<std::uint8_t>(id));
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    if (size >= 255) {
        out.push_back(0xFF);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    } else {
        out.push_back(static_cast<std::uint8_t>(size));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

// Descriptor chunk payload: uint16 id, then each entry ended by a line feed.
inline Bytes descriptorPayload(std::uint16_t id, const std::vector<std::string>& entries)
{
    Bytes p{static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    for (const auto& e : entries) {
        p.insert(p.end(), e.begin(), e.end());
        p.push_back('\n');
    }
    return p;
}

inline void descriptor(Bytes& out, std::uint16_t id, const std::vector<std::string>& entries)
{
    chunk(out, 0, descriptorPayload(id, entries));
}

inline Bytes u8(std::uint8_t v)
{
    return Bytes{v};
}
inline Bytes le(std::uint64_t v, int width)
{
    Bytes b;
    for (int i = 0; i < width; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}
inline Bytes text(const std::string& s, bool terminate = true)
{
    Bytes b(s.begin(), s.end());
    if (terminate)
        b.push_back(0);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Captures every debug log line while alive (level TRACE), nothing is printed.
class LogCapture : public TestSupport::LogCapture
{
  public:
    std::vector<std::string> all() const { return lines(); }
    // How many lines contain `needle`.
    int count(const std::string& needle) const
    {
        return static_cast<int>(TestSupport::LogCapture::count(needle));
    }
    bool has(const std::string& needle) const { return contains(needle); }
};

inline std::string tml(BTML::TmlParser& parser, const Bytes& message)
{
    std::ostringstream os;
    parser.decodeToTml(message.data(), static_cast<std::uint32_t>(message.size()), os);
    return os.str();
}

inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

} // namespace tbemtest

namespace tbemtest
{

using DescriptorList = std::vector<std::pair<std::uint16_t, std::vector<std::string>>>;

// A message of descriptor chunks, then data chunks.
inline Bytes tbemMessage(const DescriptorList& descriptors,
                         const std::vector<std::pair<std::uint16_t, Bytes>>& chunks)
{
    Bytes m = header();
    for (const auto& [id, entries] : descriptors)
        descriptor(m, id, entries);
    for (const auto& [id, payload] : chunks)
        chunk(m, id, payload);
    return m;
}

inline std::string json(BTML::TmlParser& parser, const Bytes& message)
{
    std::ostringstream os;
    parser.decodeToJson(message.data(), static_cast<std::uint32_t>(message.size()), os);
    return os.str();
}

// A descriptor set filled from descriptor entries.
inline std::shared_ptr<BTML::TmlDescriptor> descriptorSet(const DescriptorList& descriptors)
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    for (const auto& [id, entries] : descriptors) {
        const Bytes p = descriptorPayload(id, entries);
        set->parseDescriptor(p.data(), static_cast<std::uint32_t>(p.size()));
    }
    return set;
}

inline std::string hex(const std::uint8_t* data, std::size_t size)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (i)
            out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}
inline std::string hex(const Bytes& b)
{
    return hex(b.data(), b.size());
}

// The bytes after the 8-byte message header of the parser's last encoding, in hex.
inline std::string body(const BTML::TmlParser& parser)
{
    if (parser.getEncodedSize() < 8)
        return "<" + std::to_string(parser.getEncodedSize()) + " bytes>";
    return hex(parser.getEncodedData() + 8, parser.getEncodedSize() - 8);
}

} // namespace tbemtest

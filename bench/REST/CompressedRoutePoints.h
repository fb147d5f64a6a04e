// The "CompressedRoutePoints" text of a points answer, as the service sends it, for the REST
// benchmarks: Base64 of the gzip stream of a JSON list of points.
#pragma once

#include <cstddef>
#include <string>

#include <zlib.h>

namespace ZibBench
{

// A list of `count` points, gzipped and Base64-encoded.
inline std::string compressedPoints(int count)
{
    std::string json = "[";
    for (int i = 0; i < count; ++i)
        json += std::string(i ? "," : "") + R"({"Type":255,"Latitude":)" + std::to_string(60.5 + i * 0.001) +
                R"(,"Longitude":24.25,"Altitude":)" + std::to_string(100 + i % 50) + "}";
    json += "]";
    z_stream s{};
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&s, json.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(json.data());
    s.avail_in = static_cast<uInt>(json.size());
    s.next_out = reinterpret_cast<Bytef*>(packed.data());
    s.avail_out = static_cast<uInt>(packed.size());
    deflate(&s, Z_FINISH);
    packed.resize(s.total_out);
    deflateEnd(&s);
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < packed.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(packed[i]) << 16;
        if (i + 1 < packed.size())
            v |= static_cast<unsigned char>(packed[i + 1]) << 8;
        if (i + 2 < packed.size())
            v |= static_cast<unsigned char>(packed[i + 2]);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += i + 1 < packed.size() ? kAlphabet[(v >> 6) & 63] : '=';
        text += i + 2 < packed.size() ? kAlphabet[v & 63] : '=';
    }
    return text;
}

} // namespace ZibBench

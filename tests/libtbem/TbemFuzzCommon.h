// Shared by the codec's fuzz targets: a quiet debug log that still formats every message, and
// a descriptor set that knows every format, group, block, closer, reference and modifier.
#pragma once

#include "Common/debug.h"
#include "libtbem/src/BTML.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tbemfuzz
{

inline bool dropLine(LogLevel, const char*)
{
    return false;
}

inline void quietLog()
{
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    Vermila::setDebugLogCallback(&dropLine);
}

inline void addDescriptor(BTML::TmlDescriptor& set, std::uint16_t id, const std::vector<std::string>& entries)
{
    std::vector<std::uint8_t> p{static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    for (const auto& e : entries) {
        p.insert(p.end(), e.begin(), e.end());
        p.push_back('\n');
    }
    set.parseDescriptor(p.data(), static_cast<std::uint32_t>(p.size()));
}

// Ids 1..31 are in use; the fuzzer finds them through the seeds.
inline std::shared_ptr<BTML::TmlDescriptor> preloadedSet()
{
    auto set = std::make_shared<BTML::TmlDescriptor>();
    const char* formats[] = {"bool",    "uint8",  "uint16", "uint32",  "uint64",  "int8",   "int16",
                             "int32",   "int64",  "duint8", "duint16", "dint8",   "dint16", "float32",
                             "float64", "time64", "utc32",  "utc64",   "local64", "utf8"};
    std::uint16_t id = 1;
    for (const char* f : formats) {
        addDescriptor(*set, id, {"<PTH>Log.Samples+Sample.v" + std::to_string(id), std::string("<FRM>") + f});
        ++id;
    }
    addDescriptor(*set, 21, {"<PTH>Log.Mode", "<FRM>enum:0=Run,1=Bike"});
    addDescriptor(*set, 22, {"<PTH>Log.Hr", "<FRM>uint8,nill=255,prec=1", "<MOD>x/2,y*2"});
    addDescriptor(*set, 23, {"<PTH>Log.F", "<FRM>float32,nill=0"});
    addDescriptor(*set, 24, {"<PTH>Log.Days+Day{D"});
    addDescriptor(*set, 25, {"<PTH>D.Entry+Item", "<FRM>uint16"});
    addDescriptor(*set, 26, {"<PTH>}", "<FRM>uint8"});
    addDescriptor(*set, 27, {"<REF>3", "<FRM>dint8"});
    addDescriptor(*set, 28, {"<GRP>2,3,20"});
    addDescriptor(*set, 29, {"<GRP>28,14,1"});
    addDescriptor(*set, 30, {"<PTH>Log.", "<FRM>utf8,nill=-"});
    addDescriptor(*set, 31, {"<PTH>Log.Div", "<FRM>int16", "<MOD>100/x,y"});
    return set;
}

// Decodes to a tree and to TML text; codec exceptions are expected for broken frames.
inline void decodeBoth(BTML::TmlParser& parser, const std::uint8_t* data, std::size_t size)
{
    const auto n = static_cast<std::uint32_t>(size);
    try {
        parser.decode(data, n);
    } catch (const TbemException&) {
    }
    try {
        std::string text;
        {
            std::ostringstream os;
            parser.decodeToTml(data, n, os);
            text = os.str();
        }
        if (text.compare(0, 5, "<?xml") != 0)
            __builtin_trap();
    } catch (const TbemException&) {
    }
}

} // namespace tbemfuzz

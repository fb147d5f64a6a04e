// Struct walks over records of any length and content: the first byte picks how much of the
// input is the record, the rest is read through a table of every field type (with units), the
// tree written back into a record of the same length, and read again.

#include "Common/ByteReader.h"
#include "Device/Serialization/StructSerialization.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
using namespace Duraridev::Serialization;

const StructMap kTable[] = {
    {"h.u8", 0, STRUCT_U8, 1, Unit::UNKNOWN},
    {"h.s8", 1, STRUCT_S8, 1, Unit::PERCENT},
    {"h.u16", 2, STRUCT_U16, 2, Unit::CENTIMETER},
    {"h.s16", 4, STRUCT_S16, 2, Unit::MILLIVOLT},
    {"h.u32", 6, STRUCT_U32, 4, Unit::MILLISECOND},
    {"h.s32", 10, STRUCT_S32, 4, Unit::MINUTE},
    {"h.f", 14, STRUCT_FLOAT, 4, Unit::CENTIMETER},
    {"h.f2", 18, STRUCT_FLOAT, 4, Unit::UNKNOWN},
    {"t.name", 22, STRUCT_TEXT, 12, Unit::UNKNOWN},
    {"h.u16", 2, STRUCT_U8, 1, Unit::UNKNOWN},
    {"skip", 30, 9, 4, Unit::UNKNOWN},
    {nullptr, 0, 0, 0, Unit::UNKNOWN},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<std::uint8_t> record(data + 1, data + 1 + std::min<std::size_t>(size - 1, data[0]));
    try {
        const boost::property_tree::ptree tree = StructToTree(kTable, record);
        std::vector<std::uint8_t> written(record.size(), 0);
        TreeToStruct(kTable, written, tree);
        StructToTree(kTable, written);
    } catch (const Util::ByteRangeError&) {
        if (StructExtent(kTable) <= record.size())
            __builtin_trap();
    }
    return 0;
}

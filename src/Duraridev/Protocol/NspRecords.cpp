/*
 * Converts NSP payload records between their little-endian byte layout and the record structs.
 * Each decode reads the fields in layout order from the start of the span; each encode builds the
 * bytes in a ByteWriter sized to the span and copies them to the span's start through put.
 */
#include "Duraridev/Protocol/NspRecords.h"

#include "Common/ByteReader.h"

#include <algorithm>

namespace
{

// Copies a writer's bytes to the start of a data area that is known to be large enough.
void put(const Util::ByteWriter& w, std::span<std::uint8_t> out)
{
    // Copies only the bytes the writer holds; the rest of the data area keeps its previous
    // contents.
    std::copy(w.data().begin(), w.data().end(), out.begin());
}

} // namespace

NspPos NspPos::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader r(data);
    NspPos p;
    p.address = r.u32le();
    // The address comes first; bytes 14 00 00 00 in either field decode to 20.
    p.length = r.u32le();
    return p;
}

void NspPos::encode(std::span<std::uint8_t> data) const
{
    Util::ByteWriter w(data.size());
    w.u32le(address).u32le(length);
    put(w, data);
}

NspDateTime NspDateTime::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader r(data);
    NspDateTime d;
    d.year = r.u16le();
    d.month = r.u8();
    d.day = r.u8();
    d.hour = r.u8();
    d.minute = r.u8();
    d.millisecond = r.u16le();
    return d;
}

void NspDateTime::encode(std::span<std::uint8_t> data) const
{
    Util::ByteWriter w(data.size());
    // Same field order as decode, so encoding then decoding gives back the same record.
    w.u16le(year).u8(month).u8(day).u8(hour).u8(minute).u16le(millisecond);
    put(w, data);
}

NspDate NspDate::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader r(data);
    NspDate d;
    d.year = r.u16le();
    d.month = r.u8();
    d.day = r.u8();
    return d;
}

NspTime NspTime::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader r(data);
    NspTime t;
    t.hour = r.u8();
    t.minute = r.u8();
    t.millisecond = r.u16le();
    return t;
}

NspBatteryStatus NspBatteryStatus::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader r(data);
    NspBatteryStatus b;
    b.flags = r.u8();
    b.chargeLevel = r.u8();
    b.chargeCycles = r.u16le();
    return b;
}

NspAppStatus NspAppStatus::decode(std::span<const std::uint8_t> data)
{
    Util::ByteReader r(data);
    NspAppStatus a;
    // Bytes 5 to 7 are not read.
    a.errorCode = r.u32le();
    a.state = r.u8();
    return a;
}

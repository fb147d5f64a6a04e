// A descriptor set and a message that between them use every format, nil values, repeated
// elements, blocks with a closer, a group with a differential member and modifiers.
#pragma once

#include "TbemTestUtil.h"

namespace tbemtest
{

// Ids 1 to 29 cover single values, and id 300 needs the descriptor id's high byte. Id 22 opens a
// block named L that ids 23 and 24 fill and id 25 closes, and group 30 bundles the three sample
// members 19, 20 and 21.
inline DescriptorList roundTripDescriptors()
{
    return {
        {1, {"<PTH>Log.Header.Name", "<FRM>utf8"}},
        {2, {"<PTH>Log.Header.Mode", "<FRM>enum:0=Run,1=Bike"}},
        {3, {"<PTH>Log.Header.Flag", "<FRM>bool"}},
        {4, {"<PTH>Log.Header.U8", "<FRM>uint8"}},
        {5, {"<PTH>Log.Header.U16", "<FRM>uint16"}},
        {6, {"<PTH>Log.Header.U32", "<FRM>uint32"}},
        {7, {"<PTH>Log.Header.U64", "<FRM>uint64"}},
        {8, {"<PTH>Log.Header.I8", "<FRM>int8"}},
        {9, {"<PTH>Log.Header.I16", "<FRM>int16"}},
        {10, {"<PTH>Log.Header.I32", "<FRM>int32"}},
        {11, {"<PTH>Log.Header.I64", "<FRM>int64"}},
        {12, {"<PTH>Log.Header.F32", "<FRM>float32"}},
        {13, {"<PTH>Log.Header.F64", "<FRM>float64"}},
        {14, {"<PTH>Log.Header.T64", "<FRM>time64"}},
        {15, {"<PTH>Log.Header.Utc32", "<FRM>utc32"}},
        {16, {"<PTH>Log.Header.Utc64", "<FRM>utc64"}},
        {17, {"<PTH>Log.Header.L64", "<FRM>local64"}},
        {18, {"<PTH>Log.Header.Hr", "<FRM>uint8,nill=255"}},
        {19, {"<PTH>Log.Samples+Sample.Time", "<FRM>utc32"}},
        {20, {"<PTH>Log.Samples.Sample.Hr", "<FRM>uint8,nill=255"}},
        {21, {"<PTH>Log.Samples.Sample.Alt", "<FRM>dint16"}},
        {22, {"<PTH>Log.Laps+Lap{L"}},
        {23, {"<PTH>L.Dist", "<FRM>uint16"}},
        {24, {"<PTH>L.Note", "<FRM>utf8"}},
        {25, {"<PTH>}", "<FRM>uint8"}},
        {26, {"<PTH>Log.Header.Speed", "<FRM>uint16,prec=2", "<MOD>x/100,y*100"}},
        {27, {"<PTH>Log.Events+Event", "<FRM>uint8"}},
        {28, {"<PTH>Log.Header.", "<FRM>utf8"}},
        {29, {"<PTH>Log.Header.Q", "<FRM>enum:0=Off,1=On,nill=On"}},
        {30, {"<GRP>19,20,21"}},
        {300, {"<PTH>Log.Header.Big", "<FRM>uint16"}},
    };
}

// The message in the canonical form the encoders write.
inline Bytes roundTripMessage()
{
    // Chunks follow the header in id order for the single values, then groups, blocks and repeats.
    Bytes m = header();
    // The text holds UTF-8 accented letters and the XML characters <, & and >, so any text output
    // has to escape them.
    chunk(m, 1, text("r\xC3\xA9sum\xC3\xA9 <&>"));
    chunk(m, 2, {1});
    chunk(m, 3, {1});
    chunk(m, 4, {200});
    // Each integer chunk holds an extreme value, little-endian in the format's width. For example,
    // 0x80 as int8 is -128 and 0x8001 as int16 is -32767.
    chunk(m, 5, le(65535, 2));
    chunk(m, 6, le(4000000000u, 4));
    chunk(m, 7, le(18446744073709551615ull, 8));
    chunk(m, 8, {0x80});
    chunk(m, 9, le(0x8001, 2));
    chunk(m, 10, le(0xFFFFFFFEu, 4));
    chunk(m, 11, le(0x8000000000000000ull, 8));
    chunk(m, 12, {0xCD, 0xCC, 0xCC, 0x3D});
    chunk(m, 13, le(0x3FB999999999999Aull, 8));
    chunk(m, 14, {0x84, 0x10, 0xAC, 0x58, 0xE2, 0xFF, 0x00, 0x00}); // -00:30
    chunk(m, 15, {0x84, 0x10, 0xAC, 0x58});
    chunk(m, 16, le(1487671428123000ull, 8));
    chunk(m, 17, cat({le(1487671428123ull, 7), {0xEA}})); // -05:30
    // 255 is id 18's nill value, so Hr decodes as nil.
    chunk(m, 18, {255});
    chunk(m, 26, le(1234, 2));
    chunk(m, 28, text("header text"));
    // Value 0 is Off, so id 29's nill=On default is not used.
    chunk(m, 29, {0});
    chunk(m, 300, le(300, 2));
    // Two group chunks of one instance each (as the JSON encoder writes them).
    chunk(m, 30, cat({le(1487671428, 4), {60}, le(100, 2)}));
    // Hr 255 is nil here, and 0xFFFD read as int16 is -3.
    chunk(m, 30, cat({le(1487671429, 4), {255}, le(0xFFFD, 2)}));
    // An empty id-22 chunk opens a Lap. The first Lap has Dist 1000 and Note "first" and is closed
    // by id 25. The second Lap has only Dist 2000.
    chunk(m, 22, {});
    chunk(m, 23, le(1000, 2));
    chunk(m, 24, text("first"));
    chunk(m, 25, {1});
    chunk(m, 22, {});
    chunk(m, 23, le(2000, 2));
    chunk(m, 25, {1});
    // Two id-27 chunks give the repeated Event element the values 1 and 2.
    chunk(m, 27, {1});
    chunk(m, 27, {2});
    return m;
}

} // namespace tbemtest

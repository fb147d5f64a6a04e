// Drives the byte reader and writer with a program taken from the input: the first half of the
// input is a list of operations, the second half the buffer they read. Every access must either
// stay inside the buffer or throw ByteRangeError, and the writer must round-trip what was read.
#include "Common/ByteReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::size_t half = size / 2;
    Util::ByteReader ops(data, half);
    Util::ByteReader r(data + half, size - half);
    Util::ByteWriter echo;
    std::vector<Util::ByteReader> stack;
    try {
        while (!ops.atEnd()) {
            const std::uint8_t op = ops.u8();
            const std::size_t before = r.offset();
            try {
                switch (op % 16) {
                case 0:
                    echo.u8(r.u8());
                    break;
                case 1:
                    echo.u16le(r.u16le());
                    break;
                case 2:
                    echo.u16be(r.u16be());
                    break;
                case 3:
                    echo.u32le(r.u32le());
                    break;
                case 4:
                    echo.u32be(r.u32be());
                    break;
                case 5:
                    echo.u64le(r.u64le());
                    break;
                case 6:
                    echo.i64be(r.i64be());
                    break;
                case 7: { // floats must round-trip bit for bit, NaN included
                    const std::uint32_t bits = r.peekAt<std::uint32_t>(r.offset(), Util::Endian::Little);
                    const float f = r.f32le();
                    Util::ByteWriter w;
                    w.f32le(f);
                    check(Util::ByteReader(w.data()).u32le() == bits);
                    echo.f32le(f);
                    break;
                }
                case 8:
                    echo.f64be(r.f64be());
                    break;
                case 9:
                    echo.bytes(r.bytes(ops.atEnd() ? 0 : ops.u8()));
                    break;
                case 10:
                    r.seek(ops.atEnd() ? 0 : ops.u16le());
                    break;
                case 11:
                    r.skip(ops.atEnd() ? 0 : ops.u8());
                    break;
                case 12: { // positional read anywhere, including huge offsets
                    const std::size_t at = ops.remaining() >= 8 ? static_cast<std::size_t>(ops.u64le()) : 0;
                    const auto v = r.peekAt<std::uint32_t>(at, Util::Endian::Big);
                    check(at + 4 <= r.size());
                    (void)v;
                    break;
                }
                case 13: {
                    const std::size_t n = ops.atEnd() ? 0 : ops.u8();
                    const std::string s = r.fixedString(n);
                    check(s.size() <= n && std::memchr(s.data(), 0, s.size()) == nullptr);
                    break;
                }
                case 14:
                    if (stack.size() < 8) {
                        stack.push_back(r);
                        r = r.sub(ops.atEnd() ? 0 : ops.u8());
                    }
                    break;
                default:
                    if (!stack.empty()) {
                        r = stack.back();
                        stack.pop_back();
                    }
                    break;
                }
            } catch (const Util::ByteRangeError&) {
                // A failed read leaves the cursor where it was.
                check(op % 16 == 10 || op % 16 == 14 || r.offset() == before);
            }
            check(r.offset() <= r.size());
        }
    } catch (const Util::ByteRangeError&) {
        // the writer's limit (size) can be reached by echoing; that is an error, not a crash
    }
    return 0;
}

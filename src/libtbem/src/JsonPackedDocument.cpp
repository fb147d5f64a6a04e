/*
 * Holds a JSON document as packed nodes and writes it out as JSON text or converts it to
 * Util::Json values. Nodes are 32-bit indexes reached through mNodeBlocks. Objects chain their
 * members newest first through next, keep a bitmask of name residues in b, and get a hash index
 * once a chain grows long; arrays keep head and tail so push appends. Names are interned once, and
 * strings are stored with a length prefix in text blocks reached by a 64-bit handle. Writing
 * orders object members by the sorted rank of their names and formats numbers and times straight
 * into a buffered sink that flushes to a string or stream.
 */
#include "libtbem/src/JsonPackedDocument.h"

#include "Common/JsonEscape.h"

#include "libtbem/src/DecoderBase.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>

namespace BTML
{

namespace
{
// Every text block after the first is at least this size.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Written text is handed to the stream in pieces of about this size.
constexpr std::size_t kPackedFlushAt = 16 * 1024;
// Size of the first text block, so a small document takes little memory.
constexpr std::size_t kFirstTextBlock = 16 * 1024;
// Room a real's text is written into.
constexpr std::size_t kRealRoom = 48;

template <typename T> char* putInteger(T v, char* p)
{
    // 24 bytes of room are more than any 64-bit integer with its sign needs (at most 20
    // characters).
    return std::to_chars(p, p + 24, v).ptr;
}

using U128 = unsigned __int128;

// 5^s for s from 0 to 27. Since 10^s = 5^s * 2^s, scaledRound multiplies by the odd part and folds
// 2^s into the shift.
constexpr std::uint64_t kPow5[28] = {1ull,
                                     5ull,
                                     25ull,
                                     125ull,
                                     625ull,
                                     3125ull,
                                     15625ull,
                                     78125ull,
                                     390625ull,
                                     1953125ull,
                                     9765625ull,
                                     48828125ull,
                                     244140625ull,
                                     1220703125ull,
                                     6103515625ull,
                                     30517578125ull,
                                     152587890625ull,
                                     762939453125ull,
                                     3814697265625ull,
                                     19073486328125ull,
                                     95367431640625ull,
                                     476837158203125ull,
                                     2384185791015625ull,
                                     11920928955078125ull,
                                     59604644775390625ull,
                                     298023223876953125ull,
                                     1490116119384765625ull,
                                     7450580596923828125ull};
// Powers of ten that a double holds exactly, up to 1e22.
constexpr double kPow10Exact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// A 17-digit integer lies from 10^16 up to, but not including, 10^17.
constexpr std::uint64_t k10To16 = 10000000000000000ull;
constexpr std::uint64_t k10To17 = 100000000000000000ull;

// Two ASCII digits for each value 0..99, so one copy writes a pair: entry 42 is "42".
constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// The eight decimal digits of v (below 10^8), leading zeros included.
void eightDigits(char* out, std::uint32_t v)
{
    // 12345678 splits into 1234 and 5678, which are written as the pairs 12, 34, 56 and 78.
    const std::uint32_t high = v / 10000;
    const std::uint32_t low = v % 10000;
    std::memcpy(out, &kDigitPairs[2 * (high / 100)], 2);
    std::memcpy(out + 2, &kDigitPairs[2 * (high % 100)], 2);
    std::memcpy(out + 4, &kDigitPairs[2 * (low / 100)], 2);
    std::memcpy(out + 6, &kDigitPairs[2 * (low % 100)], 2);
}

// A finite, non-zero magnitude as m * 2^e2 with m below 2^53.
void decompose(double a, std::uint64_t& m, int& e2)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &a, sizeof a);
    // A biased exponent of zero means a subnormal: no hidden bit, and a fixed exponent.
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    m = bits & ((std::uint64_t(1) << 52) - 1);
    if (biased == 0) {
        e2 = -1074;
    } else {
        m |= std::uint64_t(1) << 52;
        // 1075 is the bias plus the 52 fraction bits, so m * 2^e2 equals a exactly. For example,
        // 1.0 gives m = 2^52 and e2 = -52.
        e2 = biased - 1075;
    }
}

// m * 2^e2 * 10^s rounded to the nearest integer, ties to the even one (as the correctly
// rounded decimal texts of printf and std::to_chars round), computed exactly for s in
// 0..27; false when the result does not fit in 64 bits.
bool scaledRound(std::uint64_t m, int e2, int s, std::uint64_t& out)
{
    // m is below 2^53 and 5^27 below 2^63, so the 128-bit product is exact.
    const U128 p = U128(m) * kPow5[s]; // below 2^116
    const int shift = e2 + s;
    if (shift >= 0) {
        // Refusing shifts above 11 keeps p << shift inside 128 bits, since p is below 2^116.
        if (shift > 11)
            return false;
        const U128 q = p << shift;
        if ((q >> 64) != 0)
            return false;
        out = static_cast<std::uint64_t>(q);
        return true;
    }
    const int k = -shift;
    // With k above 116, the quotient is 0 and the remainder is below half, so the value rounds to
    // 0.
    if (k > 116) { // below one half
        out = 0;
        return true;
    }
    U128 q = p >> k;
    const U128 rest = p & ((U128(1) << k) - 1);
    const U128 half = U128(1) << (k - 1);
    // Ties go to the even integer: a remainder of exactly half rounds 5 up to 6 and leaves 4 as 4.
    if (rest > half || (rest == half && (q & 1) != 0))
        ++q;
    if ((q >> 64) != 0)
        return false;
    out = static_cast<std::uint64_t>(q);
    return true;
}

// %.17g of a finite, non-zero value from its 17 correctly rounded digits, for decimal
// exponents -11..15; nullptr (nothing written) outside them.
[[gnu::noinline]] char* putGeneral17(double d, char* p)
{
    const double a = std::fabs(d);
    std::uint64_t m = 0;
    int e2 = 0;
    decompose(a, m, e2);
    // log2 is the floor of the base-2 logarithm of the value.
    const int log2 = 63 - __builtin_clzll(m) + e2;
    int x = (log2 * 78913) >> 18; // floor(log2 * log10(2)), one below the exponent at most
    // The bounds on x keep x + 1 inside kPow10Exact.
    if (x >= -1 && x < 22 && a >= kPow10Exact[x + 1])
        ++x; // spares the second try for most values (the loop below settles the rest)
    std::uint64_t n = 0;
    // s = 16 - x scales the value to 17 integer digits. If n falls outside 10^16..10^17, x was off
    // by one and is moved, for at most four tries. Outside s 1..27, putReal falls back to
    // to_chars.
    for (int tries = 0;; ++tries) {
        const int s = 16 - x;
        if (tries == 4 || s < 1 || s > 27 || !scaledRound(m, e2, s, n))
            return nullptr;
        if (n < k10To16)
            --x;
        else if (n >= k10To17)
            ++x;
        else
            break;
    }
    // The digits with room behind them, so that each piece goes as one fixed-size copy (the
    // caller leaves kRealRoom bytes of room, more than the text takes).
    char digits[32] = {};
    // high holds the first nine digits: the leading digit goes alone, followed by two groups of
    // eight.
    const std::uint64_t high = n / 100000000u; // below 10^9
    digits[0] = static_cast<char>('0' + high / 100000000u);
    eightDigits(digits + 1, static_cast<std::uint32_t>(high % 100000000u));
    eightDigits(digits + 9, static_cast<std::uint32_t>(n % 100000000u));
    // For 1.5, the digits 15000000000000000 trim to a count of 2.
    int count = 17; // significant digits without the trailing zeros
    while (count > 1 && digits[count - 1] == '0')
        --count;
    if (d < 0)
        *p++ = '-';
    // Exponents below -4 use the e-form, as %g does: 1.5e-05. Since s is at most 27, x is at least
    // -11, so two exponent digits suffice.
    if (x < -4) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, 16);
            p += count - 1;
        }
        std::memcpy(p, "e-", 2);
        p[2] = static_cast<char>('0' + (-x) / 10);
        p[3] = static_cast<char>('0' + (-x) % 10);
        return p + 4;
    }
    if (x < 0) {
        // x = -3 writes "0.00" (1 - x = 4 characters), then the digits, giving 0.00123.
        std::memcpy(p, "0.000", 5);
        p += 1 - x; // "0." and the zeros after the point
        // All 17 bytes are copied, but p advances only by count. The extra bytes land in the room
        // the caller left and are overwritten later.
        std::memcpy(p, digits, 17);
        return p + count;
    }
    // x + 1 digits go before the point: with x = 2, the digits 12345 become 123.45.
    std::memcpy(p, digits, 17);
    p += x + 1;
    if (count > x + 1) {
        *p++ = '.';
        std::memcpy(p, digits + x + 1, 16);
        p += count - x - 1;
    }
    return p;
}

// printf's %.17g in the C locale, and null for a value that is not finite (at most 24
// characters; kRealRoom bytes of room at p). A whole number below 10^15 is written as the integer it is:
// %.17g drops the point and the zeros there.
inline char* putReal(double d, char* p)
{
    if (!std::isfinite(d)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    // Whole numbers below 10^15 are written as integers, so 3.0 becomes 3.
    if (std::fabs(d) < 1e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
        // Negative zero keeps its sign, as %.17g gives it.
        if (d == 0 && std::signbit(d)) {
            std::memcpy(p, "-0", 2);
            return p + 2;
        }
        return putInteger(static_cast<std::int64_t>(d), p);
    }
    if (char* end = putGeneral17(d, p))
        return end;
    // Magnitudes outside the fast path's exponent range go through to_chars at 17 significant
    // digits.
    return std::to_chars(p, p + 32, d, std::chars_format::general, 17).ptr;
}

void twoDigits(char* at, unsigned v)
{
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
}

void threeDigits(char* at, unsigned v)
{
    at[0] = static_cast<char>('0' + v / 100);
    at[1] = static_cast<char>('0' + v / 10 % 10);
    at[2] = static_cast<char>('0' + v % 10);
}

} // namespace

// ---- JsonPackedDocument ----

JsonPackedDocument::JsonPackedDocument()
{
    // Node 0 is created here, so the root exists before anything else is added.
    newNode(kNoName); // the document, null
}

JsonPackedDocument::~JsonPackedDocument() = default;

bool JsonPackedDocument::secondsText(std::int64_t seconds, char* out)
{
    // Times rejected here make writeTime fall back to DecoderBase::iso8601TimeConversion.
    if (seconds < 0 || seconds >= 253402300800LL) // as DecoderBase::isoSecondsText
        return false;
    // Times written one after the other mostly share the hour: its text is kept.
    const std::int64_t hour = seconds / 3600;
    // The kept hour text covers everything before the minute, which starts at offset 14. Only the
    // minutes and seconds are rewritten.
    if (hour == mTextHour) {
        std::memcpy(out, mHourText, sizeof mHourText);
        const auto secondOfHour = static_cast<unsigned>(seconds - hour * 3600);
        const unsigned minute = secondOfHour / 60;
        std::memcpy(out + 14, &kDigitPairs[2 * minute], 2);
        out[16] = ':';
        std::memcpy(out + 17, &kDigitPairs[2 * (secondOfHour - minute * 60)], 2);
        return true;
    }
    // On a new day, the date prefix comes from isoSecondsText for the start of that day and is
    // kept. The time part is then written from offset 11.
    const std::int64_t day = seconds / 86400;
    if (day != mTextDay) {
        char text[19];
        if (!DecoderBase::isoSecondsText(day * 86400, text))
            return false;
        std::memcpy(mDayText, text, sizeof mDayText);
        mTextDay = day;
    }
    std::memcpy(out, mDayText, sizeof mDayText);
    const auto secondOfDay = static_cast<unsigned>(seconds - day * 86400);
    twoDigits(out + 11, secondOfDay / 3600);
    out[13] = ':';
    twoDigits(out + 14, secondOfDay / 60 % 60);
    out[16] = ':';
    twoDigits(out + 17, secondOfDay % 60);
    // The prefix is saved together with its hour, so the next time in the same hour takes the
    // short path.
    std::memcpy(mHourText, out, sizeof mHourText);
    mTextHour = hour;
    return true;
}

// The time text DecoderBase::iso8601TimeConversion gives, quoted, written without a
// temporary text for the usual cases (UTC times, and local64 times, in years 1970 to 9999).
void JsonPackedDocument::writeTime(std::uint64_t value, TmlFormat format, Sink& sink)
{
    // 32 bytes of room cover the 31 characters any fast path writes, quotes included.
    room(sink, 32);
    char* b = sink.p;
    b[0] = '"';
    std::size_t n = 0;
    switch (format) {
    case FORMAT_UTC32:
        // UTC32 counts seconds, so the milliseconds are always .000.
        if (secondsText(static_cast<std::int64_t>(value), b + 1)) {
            std::memcpy(b + 20, ".000+00:00\"", 11);
            n = 31;
        }
        break;
    case FORMAT_UTC64:
        // UTC64 counts microseconds. The milliseconds are truncated: a remainder of 123456 us
        // shows as .123.
        if (secondsText(static_cast<std::int64_t>(value / 1000000u), b + 1)) {
            b[20] = '.';
            threeDigits(b + 21, static_cast<unsigned>((value % 1000000u) / 1000u));
            std::memcpy(b + 24, "+00:00\"", 7);
            n = 31;
        }
        break;
    case FORMAT_LOCAL64: {
        // The top byte is a signed offset in quarter hours, and the low 56 bits count
        // milliseconds. q = -22 gives hours -5 and rem -2, written as -05:30; the sign comes from
        // q, so -2 gives -00:30.
        const auto q = static_cast<std::int8_t>(static_cast<std::uint8_t>(value >> 56));
        const std::uint64_t count = value & 0x00FFFFFFFFFFFFFFull;
        if (secondsText(static_cast<std::int64_t>(count / 1000u), b + 1)) {
            b[20] = '.';
            threeDigits(b + 21, static_cast<unsigned>(count % 1000u));
            const int hours = q / 4;
            const int rem = q % 4;
            b[24] = q < 0 ? '-' : '+';
            twoDigits(b + 25, static_cast<unsigned>(hours < 0 ? -hours : hours));
            b[27] = ':';
            twoDigits(b + 28, static_cast<unsigned>((rem < 0 ? -rem : rem) * 15));
            b[30] = '"';
            n = 31;
        }
        break;
    }
    default:
        break;
    }
    // n stays 0 when the format is not handled here or secondsText refused the time.
    if (n != 0) {
        sink.p += n;
        return;
    }
    // The slow path builds the full conversion in mScratch, escaped and quoted.
    mScratch.assign(1, '"');
    Util::Json::appendEscaped(DecoderBase::iso8601TimeConversion(value, format), mScratch);
    mScratch += '"';
    put(sink, mScratch.data(), mScratch.size());
}

bool JsonPackedDocument::fixedRoundedExactly(double value, int precision, double& out)
{
    std::uint64_t m = 0;
    int e2 = 0;
    decompose(std::fabs(value), m, e2);
    std::uint64_t n = 0;
    // Rounds |value| to precision decimals, with ties to even. n must stay below 2^53 to convert
    // to double without rounding, and precision must be a valid index into kPow10Exact.
    if (!scaledRound(m, e2, precision, n) || n >= (std::uint64_t(1) << 53))
        return false;
    // Both exact, so the quotient is the correctly rounded reading of the decimal text.
    const double r = static_cast<double>(n) / kPow10Exact[precision];
    out = value < 0 ? -r : r;
    return true;
}

JsonPackedDocument::Scalar JsonPackedDocument::text(std::string_view text)
{
    // Each entry is a 4-byte length followed by the bytes, with no terminator.
    const std::size_t need = 4 + text.size();
    if (mTextBlocks.empty() || mTextSize - mTextUsed < need) {
        // When the current block lacks room, a new block is made: 16 KiB for the first, 2 MiB
        // after that, or the entry's size if larger. The old block's tail is left unused.
        const std::size_t size = std::max(mTextBlocks.empty() ? kFirstTextBlock : kHugePage, need);
        mTextBlocks.push_back(static_cast<char*>(mStore.allocate(size, alignof(std::max_align_t))));
        mTextSize = size;
        mTextUsed = 0;
    }
    char* at = mTextBlocks.back() + mTextUsed;
    const auto length = static_cast<std::uint32_t>(text.size());
    std::memcpy(at, &length, 4);
    if (!text.empty())
        std::memcpy(at + 4, text.data(), text.size());
    // The block index is in the high 32 bits and the offset in the low 32; textOf splits it back.
    const std::uint64_t handle = (static_cast<std::uint64_t>(mTextBlocks.size() - 1) << 32) | mTextUsed;
    mTextUsed += need;
    return Scalar{kText, 0, handle};
}

std::string_view JsonPackedDocument::textOf(std::uint64_t handle) const
{
    const char* at = mTextBlocks[handle >> 32] + (handle & 0xFFFFFFFFu);
    std::uint32_t length = 0;
    // The length is read through memcpy because entries are not aligned.
    std::memcpy(&length, at, 4);
    return std::string_view(at + 4, length);
}

std::uint32_t JsonPackedDocument::intern(std::string_view name)
{
    auto it = mNameIds.find(name);
    if (it != mNameIds.end())
        return it->second;
    // Ids stop below kNoName, which marks nodes that have no name.
    if (mNames.size() >= kNoName)
        throw TbemException("JsonDecoder: too many element names");
    const auto id = static_cast<std::uint32_t>(mNames.size());
    mNames.emplace_back(name);
    mNameIds.emplace(mNames.back(), id);
    return id;
}

std::uint32_t JsonPackedDocument::findName(std::string_view name) const
{
    auto it = mNameIds.find(name);
    return it == mNameIds.end() ? kNone : it->second;
}

void JsonPackedDocument::growNodes()
{
    // kNone marks the absence of a node and is never handed out as an index.
    if (mNodeCount == kNone)
        throw TbemException("JsonDecoder: document too large");
    // Small documents grow a vector, doubling from kFirstNodes. mNodeBlocks[0] points into it, so
    // at() takes the same route either way.
    if (mNodeCapacity < kSmallNodes) {
        mSmallNodes.resize(mNodeCapacity == 0 ? kFirstNodes : std::size_t(mNodeCapacity) * 2);
        if (mNodeBlocks.empty())
            mNodeBlocks.push_back(nullptr);
        mNodeBlocks[0] = mSmallNodes.data();
        mNodeCapacity = static_cast<std::uint32_t>(mSmallNodes.size());
        return;
    }
    // Past kSmallNodes, storage grows in blocks of kBlockNodes from mStore. The first such block
    // takes over the vector's nodes as block 0.
    Node* block = static_cast<Node*>(mStore.allocate(std::size_t(kBlockNodes) * sizeof(Node), alignof(Node)));
    if (mNodeCapacity < kBlockNodes) {
        // Block 0 leaves its small start.
        std::memcpy(static_cast<void*>(block), mSmallNodes.data(), mNodeCount * sizeof(Node));
        mNodeBlocks[0] = block;
        mSmallNodes = std::vector<Node>();
    } else {
        mNodeBlocks.push_back(block);
    }
    mNodeCapacity = static_cast<std::uint32_t>(mNodeBlocks.size()) * kBlockNodes;
}

void JsonPackedDocument::clearContainer(std::uint32_t node)
{
    Node& n = at(node);
    // An indexed object drops its mIndex entries before its chain is emptied, so no stale entry
    // points at old members.
    if (kindOfNode(n) == kIndexedObject) {
        unindex(node);
        setKind(n, kObject);
    }
    if (kindOfNode(n) == kObject) {
        // For objects, a is the chain head and b the name mask. For arrays, a is the head and b
        // the tail.
        n.a = kNone;
        n.b = 0;
    } else if (kindOfNode(n) == kArray) {
        n.a = kNone;
        n.b = kNone;
    }
}

void JsonPackedDocument::children(std::uint32_t container, std::vector<std::uint32_t>& out) const
{
    const std::size_t base = out.size();
    for (std::uint32_t c = at(container).a; c != kNone; c = at(c).next)
        out.push_back(c);
    // Object chains are newest first, so they are reversed into insertion order. Arrays already
    // append at the tail.
    if (kindOfNode(at(container)) != kArray) // members run newest first
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(base), out.end());
}

std::uint32_t JsonPackedDocument::findIndexed(std::uint32_t object, std::uint32_t name) const
{
    // The key holds the object id in the high half and the name id in the low half.
    auto it = mIndex.find((std::uint64_t(object) << 32) | name);
    return it == mIndex.end() ? kNone : it->second;
}

std::uint32_t JsonPackedDocument::findInChain(std::uint32_t object, std::uint32_t name)
{
    std::uint32_t count = 0;
    std::uint32_t found = kNone;
    for (std::uint32_t c = at(object).a; c != kNone; c = at(c).next) {
        if (nameOfNode(at(c)) == name) {
            found = c;
            break;
        }
        ++count;
    }
    // Counts the members passed before the match, or all of them when the name is absent. Past
    // kIndexAt, the object is indexed for later lookups.
    if (count > kIndexAt)
        indexObject(object);
    return found;
}

void JsonPackedDocument::indexObject(std::uint32_t object)
{
    Node& o = at(object);
    setKind(o, kIndexedObject);
    for (std::uint32_t c = o.a; c != kNone; c = at(c).next)
        mIndex[(std::uint64_t(object) << 32) | nameOfNode(at(c))] = c;
}

void JsonPackedDocument::unindex(std::uint32_t object)
{
    for (std::uint32_t c = at(object).a; c != kNone; c = at(c).next)
        mIndex.erase((std::uint64_t(object) << 32) | nameOfNode(at(c)));
}

std::uint32_t JsonPackedDocument::addMember(std::uint32_t object, std::uint32_t name)
{
    // The new member goes at the head, which is why chains run newest first. No duplicate check
    // happens here.
    const std::uint32_t c = newNode(name);
    Node& o = at(object);
    at(c).next = o.a;
    o.a = c;
    // b gains bit name % 32 and eraseMember never clears it, so a clear bit means no member with
    // such a name was added since the object was cleared.
    o.b |= 1u << (name % 32);
    if (kindOfNode(o) == kIndexedObject)
        mIndex[(std::uint64_t(object) << 32) | name] = c;
    return c;
}

void JsonPackedDocument::eraseMember(std::uint32_t object, std::uint32_t name)
{
    Node& o = at(object);
    std::uint32_t previous = kNone;
    // Only the first member with the name, which is the newest, is unlinked.
    for (std::uint32_t c = o.a; c != kNone; previous = c, c = at(c).next) {
        if (nameOfNode(at(c)) != name)
            continue;
        const std::uint32_t after = at(c).next;
        if (previous == kNone)
            o.a = after;
        else
            at(previous).next = after;
        if (kindOfNode(o) == kIndexedObject)
            mIndex.erase((std::uint64_t(object) << 32) | name);
        return;
    }
}

std::uint32_t JsonPackedDocument::push(std::uint32_t array)
{
    const std::uint32_t c = newNode(kNoName);
    Node& a = at(array);
    // A tail of kNone means the array is empty, so the new node becomes the head.
    if (a.b == kNone)
        a.a = c;
    else
        at(a.b).next = c;
    a.b = c;
    return c;
}

void JsonPackedDocument::prepareRanks()
{
    // Ranks are rebuilt only when names were added since the last call.
    if (mRanks.size() == mNames.size())
        return;
    // The zero padding left by the last call is cut off, the new texts are appended, and the
    // padding is put back after them.
    mMemberBytes.resize(mMemberBytes.size() - std::min(mMemberBytes.size(), kMemberPad));
    for (std::size_t i = mMemberTexts.size(); i < mNames.size(); ++i) {
        const std::size_t offset = mMemberBytes.size();
        // Each name becomes its quoted, escaped member text with the colon: "id":.
        mMemberBytes += '"';
        Util::Json::appendEscaped(mNames[i], mMemberBytes);
        mMemberBytes += "\":";
        mMemberTexts.push_back(MemberText{offset, mMemberBytes.size() - offset});
    }
    mMemberBytes.append(kMemberPad, '\0');
    std::vector<std::uint32_t> ids(mNames.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i)
        ids[i] = i;
    // Ranks follow std::string order of the names, so "B" ranks before "a".
    std::sort(ids.begin(), ids.end(),
              [this](std::uint32_t x, std::uint32_t y) { return mNames[x] < mNames[y]; });
    mRanks.assign(mNames.size(), 0);
    for (std::uint32_t r = 0; r < ids.size(); ++r)
        mRanks[ids[r]] = r;
}

void JsonPackedDocument::flush(Sink& sink)
{
    if (sink.p == sink.begin)
        return;
    if (sink.to != nullptr)
        sink.to->write(sink.begin, sink.p - sink.begin);
    else
        sink.out->append(sink.begin, static_cast<std::size_t>(sink.p - sink.begin));
    sink.p = sink.begin;
}

void JsonPackedDocument::put(Sink& sink, const char* text, std::size_t n)
{
    // Text that does not fit even after a flush bypasses the buffer, which is already empty, so
    // output order is kept.
    if (static_cast<std::size_t>(sink.end - sink.p) < n) {
        flush(sink);
        if (static_cast<std::size_t>(sink.end - sink.p) < n) {
            if (sink.to != nullptr)
                sink.to->write(text, static_cast<std::streamsize>(n));
            else
                sink.out->append(text, n);
            return;
        }
    }
    std::memcpy(sink.p, text, n);
    sink.p += n;
}

void JsonPackedDocument::putText(Sink& sink, std::string_view text)
{
    mScratch.assign(1, '"');
    Util::Json::appendEscaped(text, mScratch);
    mScratch += '"';
    put(sink, mScratch.data(), mScratch.size());
}

void JsonPackedDocument::write(std::uint32_t node, std::string& out, std::ostream* to)
{
    prepareRanks();
    // A count past any real one makes sure the first object never matches an order cached under
    // older ranks.
    mShapeCount = kShapeMembers + 1; // ranks change when names are added
    if (!mWriteBuffer)
        mWriteBuffer.reset(new char[kPackedFlushAt]); // left uninitialised: pages come as written
    char* buffer = mWriteBuffer.get();
    Sink sink{buffer, buffer, buffer + kPackedFlushAt, &out, to};
    writeNode(node, sink);
    flush(sink);
}

void JsonPackedDocument::writeNode(std::uint32_t node, Sink& sink)
{
    const Node& n = at(node);
    const std::uint32_t kind = kindOfNode(n);
    switch (kind) {
    case kObject:
    case kIndexedObject: {
        // Each member as its name's rank (high half) and its node (low half): the keys sort
        // by name. Small objects sort on the stack, larger ones on the mOrder stack.
        // Objects one after the other mostly have their members in the same order (array
        // elements made alike): the order of the last small object written is kept with the
        // ranks it was sorted by.
        constexpr std::size_t kLocal = kShapeMembers;
        std::uint32_t ranks[kLocal];
        std::uint32_t nodes[kLocal];
        std::size_t count = 0;
        std::uint32_t c = n.a;
        // Up to kLocal members are gathered; c is kNone afterwards only when the whole object fit.
        for (; c != kNone && count < kLocal; ++count) {
            const Node& child = at(c);
            ranks[count] = mRanks[nameOfNode(child)];
            nodes[count] = c;
            c = child.next;
        }
        room(sink, 1);
        *sink.p++ = '{';
        if (c == kNone) {
            // The cached order is reused only when the count and every rank match the last small
            // object.
            bool same = count == mShapeCount;
            for (std::size_t i = 0; same && i < count; ++i)
                same = ranks[i] == mShapeRanks[i];
            if (!same) {
                // Positions by rank (the names of one object differ, so the order is unique).
                for (std::size_t i = 0; i < count; ++i) {
                    const auto v = static_cast<std::uint8_t>(i);
                    std::size_t j = i;
                    // Insertion sort of the member positions by rank: ranks 7, 2, 5 give the order
                    // 1, 2, 0.
                    for (; j > 0 && ranks[v] < ranks[mShapeOrder[j - 1]]; --j)
                        mShapeOrder[j] = mShapeOrder[j - 1];
                    mShapeOrder[j] = v;
                }
                std::memcpy(mShapeRanks, ranks, count * sizeof ranks[0]);
                mShapeCount = count;
            }
            // Members that are objects write over the kept order.
            std::uint8_t order[kLocal];
            std::memcpy(order, mShapeOrder, sizeof order);
            for (std::size_t i = 0; i < count; ++i)
                writeMember(nodes[order[i]], i == 0, sink);
        } else {
            // Larger objects sort 64-bit keys with the rank in the high half, so member order
            // follows name rank.
            std::uint64_t local[kLocal];
            for (std::size_t i = 0; i < count; ++i)
                local[i] = (std::uint64_t(ranks[i]) << 32) | nodes[i];
            const std::size_t base = mOrder.size();
            mOrder.insert(mOrder.end(), local, local + count);
            for (; c != kNone;) {
                const Node& child = at(c);
                mOrder.push_back((std::uint64_t(mRanks[nameOfNode(child)]) << 32) | c);
                c = child.next;
            }
            const std::size_t end = mOrder.size();
            std::sort(mOrder.begin() + static_cast<std::ptrdiff_t>(base),
                      mOrder.begin() + static_cast<std::ptrdiff_t>(end));
            // mOrder may grow below: the members are read by position.
            for (std::size_t i = base; i < end; ++i)
                writeMember(static_cast<std::uint32_t>(mOrder[i]), i == base, sink);
            // Shrinks mOrder back to where this level found it, so the caller's entries below base
            // stay.
            mOrder.resize(base);
        }
        room(sink, 1);
        *sink.p++ = '}';
        break;
    }
    case kArray: {
        room(sink, 1);
        *sink.p++ = '[';
        for (std::uint32_t c = n.a; c != kNone; c = at(c).next) {
            // Every element after the head is preceded by a comma.
            if (c != n.a) {
                room(sink, 1);
                *sink.p++ = ',';
            }
            writeNode(c, sink);
        }
        room(sink, 1);
        *sink.p++ = ']';
        break;
    }
    default:
        writeScalar(n, kind, sink);
        break;
    }
}

inline char* JsonPackedDocument::putNumber(const Node& n, std::uint32_t kind, char* p)
{
    switch (kind) {
    case kInt:
        // Signed integers are stored as the payload's bits and cast back.
        return putInteger(static_cast<std::int64_t>(payload(n)), p);
    case kUInt:
        return putInteger(payload(n), p);
    case kReal: {
        double d = 0;
        const std::uint64_t b = payload(n);
        std::memcpy(&d, &b, sizeof d);
        return putReal(d, p);
    }
    default:
        // Non-numbers return null, so writeMember falls through to the general writer.
        return nullptr;
    }
}

inline void JsonPackedDocument::writeMember(std::uint32_t c, bool first, Sink& sink)
{
    const Node& child = at(c);
    const MemberText& member = mMemberTexts[nameOfNode(child)];
    const char* text = mMemberBytes.data() + member.offset;
    const std::uint32_t kind = kindOfNode(child);
    // member.size counts the quotes, the escaped name and the colon.
    if (member.size <= kMemberPad) {
        // The padding after the texts lets a short one go as one fixed-size copy. The room
        // made takes a number after the name too: the usual member goes with one check.
        room(sink, kMemberPad + 1 + kRealRoom);
        if (!first)
            *sink.p++ = ',';
        // kMemberPad bytes are copied, but the sink advances only by member.size. The padding
        // prepareRanks appends keeps the read inside mMemberBytes for the last name.
        std::memcpy(sink.p, text, kMemberPad);
        sink.p += member.size;
        // A number goes into the room already made. Any other kind falls through below.
        if (char* end = putNumber(child, kind, sink.p)) {
            sink.p = end;
            return;
        }
    } else {
        if (!first) {
            room(sink, 1);
            *sink.p++ = ',';
        }
        // Names longer than the padding go through put.
        put(sink, text, member.size);
    }
    if (kind == kObject || kind == kIndexedObject || kind == kArray)
        writeNode(c, sink);
    else
        writeScalar(child, kind, sink);
}

void JsonPackedDocument::writeScalar(const Node& n, std::uint32_t kind, Sink& sink)
{
    switch (kind) {
    case kNull:
        put(sink, "null", 4);
        break;
    case kBool:
        if (n.a != 0)
            put(sink, "true", 4);
        else
            put(sink, "false", 5);
        break;
    case kInt:
    case kUInt:
    case kReal:
        room(sink, kRealRoom);
        sink.p = putNumber(n, kind, sink.p);
        break;
    case kText:
        putText(sink, textOf(payload(n)));
        break;
    case kName:
        putText(sink, nameOf(n.a));
        break;
    default: // the times
        // Kinds from kTimeKinds onward map one to one onto the formats from FORMAT_TIME64 onward.
        writeTime(payload(n), static_cast<TmlFormat>(FORMAT_TIME64 + (kind - kTimeKinds)), sink);
        break;
    }
}

Util::Json::Value JsonPackedDocument::toValue(std::uint32_t node) const
{
    using Util::Json::Value;
    const Node& n = at(node);
    const std::uint32_t kind = kindOfNode(n);
    switch (kind) {
    case kObject:
    case kIndexedObject: {
        Value v = Value::object();
        auto& object = v.get_ref<Util::Json::Object&>();
        for (std::uint32_t c = n.a; c != kNone; c = at(c).next)
            object[nameOf(nameOfNode(at(c)))] = toValue(c);
        return v;
    }
    case kArray: {
        Value v = Value::array();
        auto& array = v.get_ref<Util::Json::Array&>();
        std::vector<std::uint32_t> elements;
        // children gives the elements in order.
        children(node, elements);
        array.reserve(elements.size());
        for (std::uint32_t c : elements)
            array.push_back(toValue(c));
        return v;
    }
    case kNull:
        return Value();
    case kBool:
        return Value(n.a != 0);
    case kInt:
        return Value(static_cast<std::int64_t>(payload(n)));
    case kUInt:
        return Value(payload(n));
    case kReal: {
        double d = 0;
        const std::uint64_t b = payload(n);
        std::memcpy(&d, &b, sizeof d);
        return Value(d);
    }
    case kText:
        return Value(std::string(textOf(payload(n))));
    case kName:
        return Value(nameOf(n.a));
    default:
        // Times become strings here, the same text writeTime produces without quotes.
        return Value(DecoderBase::iso8601TimeConversion(
            payload(n), static_cast<TmlFormat>(FORMAT_TIME64 + (kind - kTimeKinds))));
    }
}

} // namespace BTML

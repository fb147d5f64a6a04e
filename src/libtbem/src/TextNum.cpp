#include "libtbem/src/TextNum.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace BTML::TextNum
{

namespace
{
std::string special(double value)
{
    if (std::isnan(value))
        return std::signbit(value) ? "-nan" : "nan";
    return value < 0 ? "-inf" : "inf";
}

// The index just past leading white space and an optional sign; `negative` tells the sign.
std::size_t skipSpaceAndSign(std::string_view text, bool& negative)
{
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    return i;
}
} // namespace

std::string general(double value, int precision)
{
    std::string out;
    general(value, precision, out);
    return out;
}

std::string fixed(double value, int precision)
{
    std::string out;
    fixed(value, precision, out);
    return out;
}

void general(double value, int precision, std::string& out)
{
    if (!std::isfinite(value)) {
        out = special(value);
        return;
    }
    // A whole number of at most `precision` digits: %g writes it as a plain integer (no
    // exponent, trailing zeros and point removed). -0 keeps its sign there, so it is left out.
    if (precision >= 1 && precision <= 18 && value != 0 && std::trunc(value) == value) {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                             1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
        if (std::fabs(value) < kPowers[precision]) {
            integer(static_cast<std::int64_t>(value), out);
            return;
        }
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    out.assign(buf, r.ptr);
}

void fixed(double value, int precision, std::string& out)
{
    if (!std::isfinite(value)) {
        out = special(value);
        return;
    }
    // A double below 2^1024 has at most 309 integer digits; 255 decimals at most.
    char buf[330 + 256];
    if (const std::size_t n = fixedTo(value, precision, buf)) {
        out.assign(buf, n);
        return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) {
        out = special(value);
        return;
    }
    out.assign(buf, r.ptr);
}

void integer(std::uint64_t value, std::string& out)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.assign(buf, r.ptr);
}

void integer(std::int64_t value, std::string& out)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.assign(buf, r.ptr);
}

namespace
{
// Two digits as the low 16 bits of a text word (the tens digit in the lower byte).
struct PairWords {
    std::uint16_t of[100];
    constexpr PairWords() : of()
    {
        for (int k = 0; k < 100; ++k)
            of[k] = static_cast<std::uint16_t>(('0' + k / 10) | (('0' + k % 10) << 8));
    }
};
constexpr PairWords kPairWords{};

// The bytes of `word`, lowest first, into out[0..8).
void storeText(char* out, std::uint64_t word)
{
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    std::memcpy(out, &word, sizeof word);
}
} // namespace

std::size_t integerTo(std::uint64_t value, char* out)
{
    static constexpr std::uint64_t kPowers[] = {10u,
                                                100u,
                                                1000u,
                                                10000u,
                                                100000u,
                                                1000000u,
                                                10000000u,
                                                100000000u,
                                                1000000000u,
                                                10000000000u,
                                                100000000000u,
                                                1000000000000u,
                                                10000000000000u,
                                                100000000000000u,
                                                1000000000000000u,
                                                10000000000000000u,
                                                100000000000000000u,
                                                1000000000000000000u,
                                                10000000000000000000u};
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (value < 100000000u) {
        // Up to 8 digits gathered in one word and stored at once (out has room for 8 bytes): a
        // reader that loads the text in wider pieces right after need not wait for byte stores.
        std::uint64_t word = 0;
        std::size_t n = 0;
        while (value >= 100) {
            word = (word << 16) | kPairWords.of[value % 100];
            value /= 100;
            n += 2;
        }
        if (value >= 10) {
            word = (word << 16) | kPairWords.of[value];
            n += 2;
        } else {
            word = (word << 8) | static_cast<std::uint64_t>('0' + value);
            ++n;
        }
        storeText(out, word);
        return n;
    }
    std::size_t n = 1;
    while (n < 20 && value >= kPowers[n - 1])
        ++n;
    char* at = out + n;
    while (value >= 100) {
        const auto pair = static_cast<std::size_t>(value % 100);
        value /= 100;
        at -= 2;
        std::memcpy(at, kPairs + 2 * pair, 2);
    }
    if (value >= 10) {
        std::memcpy(at - 2, kPairs + 2 * value, 2);
    } else {
        at[-1] = static_cast<char>('0' + value);
    }
    return n;
}

std::size_t integerTo(std::int64_t value, char* out)
{
    if (value >= 0)
        return integerTo(static_cast<std::uint64_t>(value), out);
    if (value > -10000000) {
        // The sign and up to 7 digits in one word, as above.
        auto magnitude = static_cast<std::uint64_t>(-value);
        std::uint64_t word = 0;
        std::size_t n = 1;
        do {
            word = (word << 8) | static_cast<std::uint64_t>('0' + magnitude % 10);
            magnitude /= 10;
            ++n;
        } while (magnitude != 0);
        storeText(out, (word << 8) | static_cast<std::uint64_t>('-'));
        return n;
    }
    out[0] = '-';
    return 1 + integerTo(std::uint64_t(0) - static_cast<std::uint64_t>(value), out + 1);
}

std::size_t fixedTo(double value, int precision, char* out)
{
    // Value times 10^precision below 2^40: the product is off the exact one by less than
    // 2^-12, so when it lies clearly away from a half its nearest integer is the correctly
    // rounded count of 10^-precision steps, written with the point put in. Near-ties go the
    // long way. The nearest integer is taken as the whole part of scaled + 0.5: that sum is
    // off by at most 2^-13, which changes the whole part only for a near-tie.
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (!std::isfinite(value) || precision < 0 || precision > 9)
        return 0;
    const double scaled = std::fabs(value) * kPowers[precision];
    if (!(scaled < 1099511627776.0))
        return 0;
    const auto steps = static_cast<std::uint64_t>(scaled + 0.5);
    if (!(std::fabs(scaled - static_cast<double>(steps)) < 0.5 - 1.0 / 4096))
        return 0;
    // At most 13 digits; precision + 1 digits at least, zeros in front.
    char digits[24];
    const std::size_t n = integerTo(steps, digits);
    const auto p = static_cast<std::size_t>(precision);
    char* end = out;
    if (std::signbit(value))
        *end++ = '-';
    if (n <= p) {
        *end++ = '0';
        *end++ = '.';
        for (std::size_t k = n; k < p; ++k)
            *end++ = '0';
        std::memcpy(end, digits, n);
        end += n;
    } else {
        std::memcpy(end, digits, n - p);
        end += n - p;
        if (p != 0) {
            *end++ = '.';
            std::memcpy(end, digits + n - p, p);
            end += p;
        }
    }
    return static_cast<std::size_t>(end - out);
}

std::size_t generalIntegerTo(double value, int precision, char* out)
{
    // general's first case, exactly.
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                         1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    // Below 10^18 (and so 2^63) in magnitude, the conversion to int64 truncates exactly: a
    // whole value is one that comes back unchanged (NaN and infinities fail the bound).
    if (precision < 1 || precision > 18 || !(std::fabs(value) < kPowers[precision]) || value == 0)
        return 0;
    const auto whole = static_cast<std::int64_t>(value);
    if (static_cast<double>(whole) != value)
        return 0;
    return integerTo(whole, out);
}

std::uint64_t leadingInteger(std::string_view text)
{
    bool negative = false;
    std::size_t i = skipSpaceAndSign(text, negative);
    std::uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        v = v * 10u + static_cast<std::uint64_t>(text[i++] - '0');
    return negative ? std::uint64_t(0) - v : v;
}

double leadingDouble(std::string_view text)
{
    bool negative = false;
    std::size_t i = skipSpaceAndSign(text, negative);
    double v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves v alone; atof gives the overflowed or underflowed value.
        const char* p = text.data() + i;
        std::size_t k = 0;
        bool tiny = true;
        while (p + k < text.data() + text.size() && (p[k] == '0' || p[k] == '.'))
            ++k;
        if (p + k < text.data() + text.size() && p[k] >= '1' && p[k] <= '9')
            tiny = false;
        // Leading digits before any exponent decide: a mantissa with a non-zero integer part
        // and a huge exponent overflows; otherwise it underflowed.
        const void* e = std::memchr(p, 'e', text.size() - i);
        if (e == nullptr)
            e = std::memchr(p, 'E', text.size() - i);
        bool negExp = e != nullptr && static_cast<const char*>(e) + 1 < text.data() + text.size() &&
                      static_cast<const char*>(e)[1] == '-';
        v = (tiny || negExp) ? 0.0 : HUGE_VAL;
    } else if (r.ec != std::errc()) {
        v = 0;
    }
    return negative ? -v : v;
}

bool wholeInt32(std::string_view text, std::int32_t& out)
{
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty() || text[0] == '+')
        return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool wholeUint64(std::string_view text, std::uint64_t& out)
{
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    // Digits only, and no more than fit: what from_chars accepts whole. On failure `out` is
    // what from_chars leaves: the leading digits' value when they fit, else untouched.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto digit = static_cast<unsigned>(text[i] - '0');
        if (digit > 9) {
            if (i > 0)
                out = v;
            return false;
        }
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, digit, &v))
            return false;
    }
    out = v;
    return true;
}

bool wholeDouble(std::string_view text, double& out)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    if (negative)
        out = -out;
    return true;
}

} // namespace BTML::TextNum

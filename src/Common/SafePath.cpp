/*
 * Encodes arbitrary bytes into one portable file-name component and back, and keeps paths joined
 * below a root inside it. safeFileName escapes byte by byte with isPlain, appendEscape and
 * isDosDeviceName, then shortens long results with an fnv1a64 suffix; decodeFileName undoes the
 * escapes with hexValue. confinedPath checks the joined path lexically through isLexicallyWithin,
 * then again after resolving symbolic links on disk.
 */
#include "Common/SafePath.h"

#include <array>
#include <cstdint>
#include <system_error>

namespace Util
{

namespace
{

// Upper-case digits for escapes and the hash suffix; none of them is '%', which the length cut in
// safeFileName relies on.
constexpr char kHex[] = "0123456789ABCDEF";

// '%' is not in this set, so a literal '%' is always escaped and decodeFileName can tell escapes
// from text.
bool isPlain(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case ' ':
    case '-':
    case '_':
    case '.':
    case ',':
    case '+':
    case '=':
    case '@':
    case '~':
    case '(':
    case ')':
    case '!':
    case '#':
    case '$':
    case '&':
    case '\'':
    case ';':
    case '[':
    case ']':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

// Takes lower-case digits too, although safeFileName only writes upper-case ones.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void appendEscape(std::string& out, unsigned char c)
{
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// CON, PRN, AUX, NUL, COM1..9, LPT1..9, alone or followed by an extension, in any case.
bool isDosDeviceName(std::string_view s)
{
    // Only the part before the first dot counts: "con.txt" and "Com3.tar.gz" are device names,
    // "console" is not.
    const auto dot = s.find('.');
    const std::string_view base = s.substr(0, dot);
    std::string b;
    for (char c : base)
        b += upper(c);
    if (b == "CON" || b == "PRN" || b == "AUX" || b == "NUL")
        return true;
    if (b.size() == 4 && (b.compare(0, 3, "COM") == 0 || b.compare(0, 3, "LPT") == 0) && b[3] >= '1' &&
        b[3] <= '9')
        return true;
    return false;
}

std::uint64_t fnv1a64(std::string_view s)
{
    // The 64-bit FNV-1a offset basis, with its prime below; the hash runs over the raw input
    // bytes.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

std::string safeFileName(std::string_view text)
{
    if (text.empty())
        return "%";

    std::string out;
    out.reserve(text.size());
    const bool dosName = isDosDeviceName(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool first = i == 0;
        const bool last = i + 1 == text.size();
        bool escape = !isPlain(c);
        // A dot or blank is escaped only at either end, so " a.b " becomes "%20a.b%20".
        if ((first || last) && (c == '.' || c == ' '))
            escape = true;
        // Escaping the first byte breaks the device name: "con.txt" becomes "%63on.txt", which
        // decodes back to "con.txt".
        if (first && dosName)
            escape = true;
        if (escape)
            appendEscape(out, c);
        else
            out += static_cast<char>(c);
    }

    if (out.size() > kMaxSafeFileName) {
        // 17 bytes for "~" and the hash; cut before any escape the limit would split.
        std::size_t cut = kMaxSafeFileName - 17;
        // Hex digits are never '%', so a '%' one or two bytes before the cut opens an escape that
        // would be split, and the cut moves back to it. Example: 300 plain bytes keep 183, then
        // '~' and 16 digits make exactly 200.
        if (cut >= 1 && out[cut - 1] == '%')
            cut -= 1;
        else if (cut >= 2 && out[cut - 2] == '%')
            cut -= 2;
        out.resize(cut);
        out += '~';
        // Hashed from the unescaped input, so long inputs sharing the kept prefix still get
        // different suffixes.
        const std::uint64_t h = fnv1a64(text);
        for (int shift = 60; shift >= 0; shift -= 4)
            out += kHex[(h >> shift) & 0x0F];
    }
    return out;
}

std::string decodeFileName(std::string_view name)
{
    if (name == "%")
        return {};
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // i + 2 < size ensures both digits exist; a '%' at the end or before non-hex characters is
        // copied unchanged.
        if (name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 &&
            hexValue(name[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool isLexicallyWithin(const std::filesystem::path& root, const std::filesystem::path& path)
{
    const auto r = root.lexically_normal();
    const auto p = path.lexically_normal();
    // Equal paths give ".", so the root itself counts as within; paths that cannot be related (one
    // absolute, one relative, or different root names) give an empty path, counted as outside.
    const auto rel = p.lexically_relative(r);
    if (rel.empty())
        return false;
    // Normalisation gathers every ".." at the front, so only the first element needs checking:
    // root "/a" and "/a/../b" give "../b".
    const auto firstElement = *rel.begin();
    return firstElement != "..";
}

std::filesystem::path confinedPath(const std::filesystem::path& root, const std::filesystem::path& relative)
{
    namespace fs = std::filesystem;
    const std::string& native = relative.native();
    if (native.find('\0') != std::string::npos)
        throw PathEscapeError("path contains a NUL character");
    if (relative.has_root_name() || relative.has_root_directory())
        throw PathEscapeError("absolute path '" + relative.string() + "' not allowed below '" +
                              root.string() + "'");

    const fs::path joined = (root / relative).lexically_normal();
    if (!isLexicallyWithin(root, joined))
        throw PathEscapeError("path '" + relative.string() + "' leaves '" + root.string() + "'");

    // Resolve the existing part of both paths so a symbolic link inside the root that points
    // elsewhere is caught. Made absolute first so a relative root compares like an absolute one.
    std::error_code ec;
    const fs::path absRoot = fs::absolute(root, ec);
    if (ec)
        throw PathEscapeError("cannot resolve '" + root.string() + "': " + ec.message());
    const fs::path realRoot = fs::weakly_canonical(absRoot, ec);
    if (ec)
        throw PathEscapeError("cannot resolve '" + root.string() + "': " + ec.message());
    const fs::path realJoined = fs::weakly_canonical(absRoot / relative, ec);
    if (ec)
        throw PathEscapeError("cannot resolve '" + joined.string() + "': " + ec.message());
    if (!isLexicallyWithin(realRoot, realJoined))
        throw PathEscapeError("path '" + relative.string() + "' resolves outside '" + root.string() + "'");
    // Returns the lexical join, not the link-resolved one.
    return joined;
}

} // namespace Util

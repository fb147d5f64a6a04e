/*
 * Turns sysfs into the two facts the USB hosts use. listUsbSerialTtys walks <root>/class/tty and
 * keeps the entries whose resolved device link belongs to a USB subsystem. hidrawLocationId
 * resolves a hidraw node's device link and hands that path to findUsbPortPath and then
 * packLocationId. The parsers work on plain strings, so an identifier can be derived from any path
 * text; the reader only adds the filesystem walk. Every filesystem call takes a std::error_code,
 * so a missing or vanishing entry is skipped or gives no value instead of throwing.
 */
#include "platform/sysfs/Sysfs.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace fs = std::filesystem;

namespace platform::sysfs
{

namespace
{

// The USB tier limit: parseUsbPortPath rejects a name with an eighth port.
constexpr unsigned kMaxTierPorts = 7;
// Six nibbles fill bits 23..0 of the location identifier; longer paths are hashed instead.
constexpr unsigned kMaxPackedPorts = 6;

// A decimal number 1..255 without sign, blanks or leading zeros.
std::optional<unsigned> parseSmall(std::string_view text)
{
    // Three digits at most and no leading '0' rule out "0", "007" and any four-digit value before
    // parsing; "256".."999" still get through here and fail the range test below.
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return std::nullopt;
    unsigned value = 0;
    // from_chars must consume the whole text: "1:1" parses as 1 but stops at ':', which is how
    // interface names are rejected.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 255)
        return std::nullopt;
    return value;
}

bool containsNoCase(std::string_view haystack, std::string_view needle)
{
    // ASCII-only folding; bytes outside A..Z compare as they are.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != haystack.end();
}

// The name of the directory a symbolic link such as "<device>/subsystem" points to.
std::string linkTargetName(const fs::path& link)
{
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    // A missing or unreadable link gives an empty name, which matches no subsystem.
    if (ec)
        return {};
    return target.filename().string();
}

} // namespace

std::optional<UsbPortPath> parseUsbPortPath(std::string_view name)
{
    const auto dash = name.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    UsbPortPath result;
    const auto bus = parseSmall(name.substr(0, dash));
    if (!bus)
        return std::nullopt;
    result.bus = *bus;
    std::string_view rest = name.substr(dash + 1);
    // Each round takes the text up to the next '.', so "1.4.2" yields 1, 4, 2; an empty piece, as
    // in "3-1." or "3-1..2", fails parseSmall and with it the whole name.
    for (;;) {
        const auto dot = rest.find('.');
        const auto port = parseSmall(rest.substr(0, dot));
        // The count is checked before the push, so a seventh port is accepted and an eighth
        // rejects the name.
        if (!port || result.ports.size() == kMaxTierPorts)
            return std::nullopt;
        result.ports.push_back(*port);
        if (dot == std::string_view::npos)
            break;
        rest = rest.substr(dot + 1);
    }
    return result;
}

std::optional<UsbPortPath> findUsbPortPath(std::string_view path)
{
    std::optional<UsbPortPath> found;
    std::size_t start = 0;
    // The "<=" lets the piece after the last '/' be tried; a trailing '/' only adds an empty piece
    // that does not parse.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        // A later match overwrites an earlier one, so ".../3-1/3-1.4/3-1.4:1.0/..." gives 3-1.4,
        // the deepest device, not its hub 3-1.
        if (auto parsed = parseUsbPortPath(path.substr(start, end - start)))
            found = std::move(parsed);
        start = end + 1;
    }
    return found;
}

std::uint32_t packLocationId(const UsbPortPath& path)
{
    const bool fits = path.ports.size() <= kMaxPackedPorts &&
                      std::all_of(path.ports.begin(), path.ports.end(), [](unsigned p) { return p <= 15; });
    std::uint32_t low = 0;
    if (fits) {
        // The first port goes in bits 23..20: bus 3 with ports 1, 4, 2 gives 0x03000000 | 0x100000
        // | 0x40000 | 0x2000 = 0x03142000.
        int shift = 20;
        for (unsigned port : path.ports) {
            low |= static_cast<std::uint32_t>(port) << shift;
            shift -= 4;
        }
    } else {
        // FNV-1a over the low byte of each port, with the 32-bit offset basis and prime.
        std::uint32_t hash = 2166136261u;
        for (unsigned port : path.ports) {
            hash ^= port & 0xFFu;
            hash *= 16777619u;
        }
        // Forcing bit 23 on marks a hashed identifier; a packed one has that bit clear whenever
        // its first port is below 8.
        low = (hash & 0x00FFFFFFu) | 0x00800000u;
    }
    return (static_cast<std::uint32_t>(path.bus & 0xFFu) << 24) | low;
}

SysfsReader::SysfsReader(fs::path root, fs::path devDir) : mRoot(std::move(root)), mDevDir(std::move(devDir))
{
}

std::vector<SerialTty> SysfsReader::listUsbSerialTtys() const
{
    std::vector<SerialTty> result;
    std::error_code ec;
    fs::directory_iterator it(mRoot / "class" / "tty", ec);
    if (ec)
        return result;
    // An increment error ends the scan, and the entries gathered so far are still returned.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::path entry = it->path();
        const fs::path deviceLink = entry / "device";
        std::error_code linkEc;
        // Virtual consoles and any other tty without a device link are dropped here.
        if (!fs::is_symlink(fs::symlink_status(deviceLink, linkEc)))
            continue;
        // canonical resolves the whole link chain, so the "bluetooth" test below sees the device's
        // real position in the tree.
        const fs::path device = fs::canonical(deviceLink, linkEc);
        if (linkEc)
            continue;
        const std::string subsystem = linkTargetName(device / "subsystem");
        if (subsystem != "usb-serial" && subsystem != "usb")
            continue;
        if (containsNoCase(device.string(), "bluetooth"))
            continue;
        const std::string name = entry.filename().string();
        result.push_back({name, (mDevDir / name).string()});
    }
    // Plain string order, so "ttyUSB10" sorts before "ttyUSB2".
    std::sort(result.begin(), result.end(),
              [](const SerialTty& a, const SerialTty& b) { return a.name < b.name; });
    return result;
}

std::optional<std::uint32_t> SysfsReader::hidrawLocationId(const std::string& hidrawPath) const
{
    const std::string name = fs::path(hidrawPath).filename().string();
    // A name that could climb out of the class directory is not a hidraw node.
    if (name.empty() || name == "." || name == ".." || name.rfind("hidraw", 0) != 0)
        return std::nullopt;
    std::error_code ec;
    // Resolving the link gives a path that names every hub above the node, which findUsbPortPath
    // needs in order to pick out the device.
    const fs::path device = fs::canonical(mRoot / "class" / "hidraw" / name / "device", ec);
    if (ec)
        return std::nullopt;
    const auto port = findUsbPortPath(device.string());
    if (!port)
        return std::nullopt;
    return packLocationId(*port);
}

} // namespace platform::sysfs

// nsp_sim: an NSP device served over TCP on 127.0.0.1 for tests and manual runs.
// See README.md beside this file for the options.

#include "tests/TestSupport.h"
#include "tests/sim/NspSimEndpoint.h"
#include "tests/sim/NspSimTalvo.h"
#include "tests/sim/NspSimWatchConfig.h"
#include "tests/sim/NspSimZunt.h"

#include "Common/debug.h"

#include <boost/program_options.hpp>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace po = boost::program_options;

namespace
{

// Only the signal handler writes this and only the serve loop reads it.
volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int)
{
    g_signalled = 1;
}

// Decimal or 0x-hexadecimal, with an optional K (1024) or M (1024 * 1024) suffix.
std::uint64_t parseSize(const std::string& text, const char* what)
{
    // Example: "0x10K" drops the K (scale 1024) and reads hexadecimal 0x10 = 16, giving 16384.
    std::string_view s(text);
    std::uint64_t scale = 1;
    if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) {
        scale = 1024;
        s.remove_suffix(1);
    } else if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) {
        scale = 1024 * 1024;
        s.remove_suffix(1);
    }
    int base = 10;
    // At least one digit must follow 0x; "0x" alone stays base 10 and fails because the 'x' is
    // left unread.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // The result must fit 32 bits: 0xFFFFFFFF / 1048576 rounds down to 4095, so "4095M" is
    // accepted and "4096M" throws; "K" alone fails because s is empty.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 0xFFFFFFFFu / scale)
        throw std::invalid_argument(std::string("bad number for --") + what + ": '" + text + "'");
    return v * scale;
}

// Takes exactly three decimal parts joined by dots, such as "2.10.300" giving major 2, minor 10
// and patch 300; "1.2" and "1.2.3x" throw.
Sim::SimVersion parseVersion(const std::string& text, const char* what)
{
    Sim::SimVersion v;
    unsigned parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || (i < 2 && (next == end || *next != '.')) || (i == 2 && next != end))
            throw std::invalid_argument(std::string("bad version for --") + what + ": '" + text + "'");
        // Steps over the dot that the check above required after the first two parts.
        p = next + 1;
    }
    if (parts[0] > 255 || parts[1] > 255 || parts[2] > 65535)
        throw std::invalid_argument(std::string("version out of range for --") + what + ": '" + text + "'");
    v.major = static_cast<std::uint8_t>(parts[0]);
    v.minor = static_cast<std::uint8_t>(parts[1]);
    v.patch = static_cast<std::uint16_t>(parts[2]);
    return v;
}

// Exactly 16 hexadecimal digits, two for each byte in order, so "00FF..." gives out[0] = 0x00 and
// out[1] = 0xFF; any non-hex character throws.
std::array<std::uint8_t, 8> parseLogin(const std::string& hex)
{
    std::array<std::uint8_t, 8> out{};
    if (hex.size() != 16)
        throw std::invalid_argument("--login takes 16 hexadecimal digits (8 bytes)");
    for (std::size_t i = 0; i < 8; ++i) {
        const auto [next, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
        if (ec != std::errc() || next != hex.data() + 2 * i + 2)
            throw std::invalid_argument("--login takes 16 hexadecimal digits (8 bytes)");
    }
    return out;
}

std::vector<std::uint8_t> readFile(const std::string& path)
{
    if (!std::ifstream(path, std::ios::binary))
        throw std::runtime_error("cannot read '" + path + "'");
    std::vector<std::uint8_t> bytes = TestSupport::readFileBytes(path);
    // Files longer than 32 bits can express are refused, matching parseSize's 32-bit limit on
    // sizes.
    if (bytes.size() > 0xFFFFFFFFu)
        throw std::runtime_error("'" + path + "' is larger than 4 GiB");
    return bytes;
}

// Builds the device from the options, loads images, the watch additions and faults, then serves it
// over TCP until a signal or until the server finishes.
int run(int argc, char** argv)
{
    po::options_description desc("nsp_sim: a simulated NSP device on 127.0.0.1\nOptions");
    // clang-format off
    desc.add_options()
        ("help,h", "show this help")
        ("port", po::value<unsigned>()->default_value(7074), "TCP port; 0 picks a free one (printed)")
        ("framing", po::value<std::string>()->default_value("UsbFrame"),
            "framing layers below NSP, bottom first, comma separated, or \"none\"")
        ("ram-size", po::value<std::string>(), "RAM size in bytes (K and M suffixes)")
        ("flash-size", po::value<std::string>(), "internal flash size")
        ("eeprom-size", po::value<std::string>(), "EEPROM size")
        ("ext-flash-size", po::value<std::string>(), "external flash size")
        ("ram-file", po::value<std::string>(), "initial RAM contents (its size is the RAM size)")
        ("flash-file", po::value<std::string>(), "initial internal flash contents")
        ("eeprom-file", po::value<std::string>(), "initial EEPROM contents")
        ("ext-flash-file", po::value<std::string>(), "initial external flash contents")
        ("talvo-image", po::value<std::string>(), "serve the files of this FAT image below 0:/ (needs mtools)")
        ("seed", po::value<std::string>()->default_value("1"), "seed of the pseudo-random default images")
        ("save-dir", po::value<std::string>(), "write ram.bin, flash.bin, eeprom.bin, extflash.bin here at start and at exit")
        ("fault-script", po::value<std::string>(), "fault rules (see README.md)")
        ("fault-file", po::value<std::string>(), "file holding fault rules")
        ("name", po::value<std::string>(), "device name (at most 16 characters are sent)")
        ("serial", po::value<std::string>(), "serial number (at most 16 characters are sent)")
        ("sw-version", po::value<std::string>(), "software version a.b.c")
        ("hw-version", po::value<std::string>(), "hardware version a.b.c")
        ("bsl-version", po::value<std::string>(), "boot loader version a.b.c")
        ("max-packet", po::value<std::string>(), "maximum packet data length reported by the query")
        ("basic-query", "answer the query with the short 40-byte record")
        ("connection-id", po::value<std::string>(), "connection id assigned by the query answer")
        ("login", po::value<std::string>(), "expected login, 16 hexadecimal digits; any login is accepted without")
        ("watch", "answer as a watch of the watch platform: its configuration query reports the memory sizes")
        ("pmem-file", po::value<std::string>(), "persistent memory that the raw PMEM commands read and write (watch)")
        ("slices-file", po::value<std::vector<std::string>>(),
            "an exercise log (u16-length-prefixed records) served by the PMEM iterator; repeatable (watch)")
        ("event-log-file", po::value<std::string>(), "bytes of the debug event-log read (watch)")
        ("event-log-record", po::value<std::vector<std::string>>(),
            "a debug event-log record, sent once ahead of --event-log-file; repeatable, in order (watch)")
        ("zunt", "answer as a Zunt watch: TML settings, status keys, log book and timeline paths")
        ("zunt-moves", po::value<std::string>(),
            "the Zunt watch's log book: one move a line, 'TIME SYNCED START1 END1 [START2 END2]' (zunt)")
        ("once", "exit when the first connection ends")
        ("verbose,v", "write the debug log (with every fault applied) to standard output");
    // clang-format on
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
    if (vm.count("help")) {
        std::cout << desc << '\n';
        return 0;
    }
    Vermila::setDebugLevel(vm.count("verbose") ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR + 1);

    Sim::NspSimConfig config;
    // Leaves the config's default when the option is absent; parseSize has already limited the
    // value to 32 bits, so the cast loses nothing.
    auto size = [&](const char* key, std::uint32_t& field) {
        if (vm.count(key))
            field = static_cast<std::uint32_t>(parseSize(vm[key].as<std::string>(), key));
    };
    size("ram-size", config.ramSize);
    size("flash-size", config.flashSize);
    size("eeprom-size", config.eepromSize);
    size("ext-flash-size", config.extFlashSize);
    // The seed also goes through parseSize, so it takes hex and the K/M suffixes and is limited to
    // 32 bits.
    config.seed = parseSize(vm["seed"].as<std::string>(), "seed");
    if (vm.count("name"))
        config.name = vm["name"].as<std::string>();
    if (vm.count("serial"))
        config.serial = vm["serial"].as<std::string>();
    if (vm.count("sw-version"))
        config.software = parseVersion(vm["sw-version"].as<std::string>(), "sw-version");
    if (vm.count("hw-version"))
        config.hardware = parseVersion(vm["hw-version"].as<std::string>(), "hw-version");
    if (vm.count("bsl-version"))
        config.bootloader = parseVersion(vm["bsl-version"].as<std::string>(), "bsl-version");
    size("max-packet", config.maxPacketDataLength);
    // The extended query answer is the default; only --basic-query switches it off.
    config.extendedQuery = vm.count("basic-query") == 0;
    if (vm.count("connection-id")) {
        // parseSize forms are accepted here too, but "64K" = 65536 is one more than 16 bits can
        // hold and is refused.
        const std::uint64_t id = parseSize(vm["connection-id"].as<std::string>(), "connection-id");
        if (id > 0xFFFF)
            throw std::invalid_argument("--connection-id must fit 16 bits");
        config.connectionId = static_cast<std::uint16_t>(id);
    }
    if (vm.count("login"))
        config.login = parseLogin(vm["login"].as<std::string>());
    // Checked here because the cast to 16 bits when the server options are filled in would
    // otherwise wrap a value such as 70000.
    if (vm["port"].as<unsigned>() > 65535)
        throw std::invalid_argument("--port must be at most 65535");

    // Shared, because the same device is handed to the TCP server later on.
    auto device = std::make_shared<Sim::NspSimDevice>(config);
    const std::pair<const char*, Sim::SimArea> files[] = {{"ram-file", Sim::SimArea::Ram},
                                                          {"flash-file", Sim::SimArea::Flash},
                                                          {"eeprom-file", Sim::SimArea::Eeprom},
                                                          {"ext-flash-file", Sim::SimArea::ExtFlash}};
    // A file replaces the area's whole image; the help text gives its length as the area's size.
    for (const auto& [key, area] : files)
        if (vm.count(key))
            device->setImage(area, readFile(vm[key].as<std::string>()));
    if (vm.count("talvo-image")) {
        // serveFatImage reports failure as non-empty text, which is thrown so that main prints it
        // and exits with 2.
        const std::string failed = Sim::serveFatImage(device->files(), vm["talvo-image"].as<std::string>());
        if (!failed.empty())
            throw std::runtime_error(failed);
    }

    // This runs after the image files were loaded, so the memories passed in are taken from the
    // device as loaded.
    if (vm.count("watch"))
        Sim::installWatchConfiguration(*device, Sim::simMemoriesOf(*device));
    // The pmem, slices and event-log options reach device->watch() whether or not --watch was
    // given.
    if (vm.count("pmem-file"))
        device->watch().setPMem(readFile(vm["pmem-file"].as<std::string>()));
    if (vm.count("slices-file")) {
        std::vector<std::vector<Sim::SimBytes>> slices;
        // Each --slices-file gives one list of records, in the order the options were given.
        for (const std::string& path : vm["slices-file"].as<std::vector<std::string>>())
            slices.push_back(Sim::NspSimWatch::recordsOf(readFile(path)));
        device->watch().setSlices(std::move(slices));
    }
    if (vm.count("event-log-file"))
        device->watch().setEventLog(readFile(vm["event-log-file"].as<std::string>()));
    if (vm.count("event-log-record")) {
        std::vector<Sim::SimBytes> records;
        for (const std::string& path : vm["event-log-record"].as<std::vector<std::string>>())
            records.push_back(readFile(path));
        device->watch().queueEventLogRecords(std::move(records));
    }
    // --zunt-moves alone also installs the Zunt watch; without it the log book keeps the state's
    // default.
    if (vm.count("zunt") || vm.count("zunt-moves")) {
        Sim::SimZuntState state;
        if (vm.count("zunt-moves")) {
            const std::vector<std::uint8_t> bytes = readFile(vm["zunt-moves"].as<std::string>());
            state.logBook = Sim::parseZuntMoves(std::string(bytes.begin(), bytes.end()));
        }
        Sim::installZuntWatch(*device, state);
    }

    std::string script;
    if (vm.count("fault-file")) {
        const std::vector<std::uint8_t> bytes = readFile(vm["fault-file"].as<std::string>());
        script.assign(bytes.begin(), bytes.end());
        // The newline keeps the file's last line apart from the --fault-script text; otherwise a
        // trailing "# note" in the file would swallow the inline rules.
        script += '\n';
    }
    if (vm.count("fault-script"))
        script += vm["fault-script"].as<std::string>();
    // With neither option the script is empty and parses to no rules.
    device->setFaults(Sim::parseFaultScript(script));

    Sim::NspSimTcpServer::Options options;
    // Fits 16 bits after the port check above; 0 lets the server pick a free port.
    options.port = static_cast<std::uint16_t>(vm["port"].as<unsigned>());
    options.framing = Sim::parseFraming(vm["framing"].as<std::string>());
    options.once = vm.count("once") != 0;

    const std::string saveDir = vm.count("save-dir") ? vm["save-dir"].as<std::string>() : std::string();
    // Images are written before serving and again after stopping, so the directory holds the
    // starting contents first and then the final ones.
    if (!saveDir.empty())
        device->saveImages(saveDir);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    Sim::NspSimTcpServer server(device, options);
    server.start();
    // Printed after start, so with --port 0 the port the server really took is shown; the flush
    // lets a parent reading a pipe see it at once.
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    // Ends on SIGINT/SIGTERM or, with --once, when the server reports that it has finished.
    while (!g_signalled && !server.finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.stop();
    // The final save runs only after server.stop().
    if (!saveDir.empty())
        device->saveImages(saveDir);
    return 0;
}

} // namespace

// Any std::exception from run, including boost::program_options errors and bad numbers, versions,
// files or fault scripts, is printed with an "nsp_sim:" prefix and gives exit code 2.
int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nsp_sim: %s\n", e.what());
        return 2;
    }
}

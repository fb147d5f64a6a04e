// The move document: header members, R-R intervals, the file under the data directory, and the
// compression of long arrays.
#include "Device/Logging/JSON/JSONHelper.h"

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/AtomicFile.h"
#include "Common/DateTime.h"

#include "Common/Exceptions.h"
#include "Common/SafePath.h"
#include "Common/debug.h"
#include <boost/date_time/posix_time/posix_time.hpp>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace Logging
{

using boost::property_tree::ptree;

namespace
{

// Guards s_dataDirectory: setDataDirectoryProvider and dataDirectory both lock it, so a provider
// installed on one thread is seen whole by another.
std::mutex s_providerMutex;
// Empty until setDataDirectoryProvider runs; while it is empty, dataDirectory returns an empty
// path.
JSONHelper::DataDirectoryProvider s_dataDirectory;

// The service that adapterOf looks up both the "move" and the "Sample" adapters under.
const char* const kService = "Qovelo";

// Looks up the service, then the named adapter in it, and throws VermilaException when either is
// absent, so callers never receive a null adapter.
TreeAdapter* adapterOf(const char* name)
{
    auto service = ServiceAdapterFactory::appInstance()->getAdapter(kService);
    TreeAdapter* adapter = service ? service->getAdapter(name) : nullptr;
    if (!adapter)
        throw VermilaException(std::string("JSONHelper: tree adapter \"") + name + "\" of service \"" +
                               kService + "\" is not loaded");
    return adapter;
}

// Base64 with padding: each three input bytes become four characters, a trailing single byte
// becomes two characters plus "==", and two trailing bytes become three plus "=". For 5 bytes, the
// loop encodes bytes 0-2 and the remainder of 2 adds three characters and "=", giving 8, the size
// reserved as (5+2)/3*4.
std::string base64(const std::string& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // The 24 bits are cut into four 6-bit groups, highest first, and each group indexes the
        // alphabet.
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // An empty input leaves a remainder of 0, so neither branch runs and the result is "".
    if (bytes.size() - i == 1) {
        const unsigned v = at(i) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// The R-R text's integers: tokens between white space and punctuation, each a signed 32-bit
// number (else boost-like bad-cast as std::invalid_argument).
JSONHelper::Array rrValues(const std::string& text)
{
    JSONHelper::Array values;
    std::size_t i = 0;
    // White space and punctuation separate tokens, and a sign counts as punctuation, so from_chars
    // never sees one: "800, 790;-812" yields 800, 790 and 812.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c) || std::ispunct(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               !std::ispunct(static_cast<unsigned char>(text[end])))
            ++end;
        std::int32_t value = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, value);
        // A token with letters such as "8a0" stops from_chars early, and one above the int32 range
        // gives result_out_of_range; both throw, and the throw ends the whole move.
        if (ec != std::errc() || ptr != text.data() + end)
            throw std::invalid_argument("bad lexical cast: R-R value \"" + text.substr(i, end - i) + "\"");
        values.emplace_back(value);
        i = end;
    }
    return values;
}

// An unsigned 32-bit number written in decimal, nothing else.
std::uint32_t parseU32(const std::string& text)
{
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts no blank or '+', so " 12" and "12 " fail here, as does the empty text.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        throw boost::property_tree::ptree_bad_data("conversion of data to type \"j\" failed", text);
    return value;
}

} // namespace

JSONHelper::JSONHelper() = default;
JSONHelper::~JSONHelper() = default;

void JSONHelper::setDataDirectoryProvider(DataDirectoryProvider provider)
{
    std::lock_guard<std::mutex> lock(s_providerMutex);
    s_dataDirectory = std::move(provider);
}

// The provider is called with the mutex held, and std::mutex is not recursive, so a provider must
// not call setDataDirectoryProvider or dataDirectory.
boost::filesystem::path JSONHelper::dataDirectory()
{
    std::lock_guard<std::mutex> lock(s_providerMutex);
    return s_dataDirectory ? s_dataDirectory() : boost::filesystem::path();
}

std::string JSONHelper::compress(const std::string& text)
{
    z_stream zs{};
    // windowBits 15 + 16: a gzip wrapper around a 32 KiB-window deflate stream.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("JSONHelper: deflate could not start");
    std::string out;
    // deflateBound plus 32 spare bytes makes the buffer large enough for one deflate call with
    // Z_FINISH to finish the stream, so any return other than Z_STREAM_END is treated as failure.
    out.resize(deflateBound(&zs, text.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // total_out is read before deflateEnd releases the stream state.
    const std::size_t produced = zs.total_out;
    // deflateEnd runs before the result check, so the stream's memory is released on the failure
    // path as well.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("JSONHelper: deflate failed");
    out.resize(produced);
    return base64(out);
}

std::string JSONHelper::serializeMove(const ptree& log, std::string& name, const std::string& deviceName,
                                      const std::string& serialNumber, const std::string& label,
                                      bool pauseFlag, bool tmlForm)
{
    // The adapter is looked up first, so a missing adapter throws before any of the log is read.
    TreeAdapter* moveAdapter = adapterOf("move");
    // get_child throws when the header node is absent.
    const ptree& header = log.get_child(tmlForm ? "Header" : "header");

    ptree converted;
    // The device name and serial are added to the converted header, so they pass through the
    // schema conversion along with the rest of the header.
    moveAdapter->convert(converted, header, false, label);
    converted.put("DeviceName", deviceName);
    converted.put("DeviceSerialNumber", serialNumber);
    Object members = Vivoda::JSONAdapter::convert(converted, moveAdapter->getSchema(), nullptr, true);

    // handleAppsHeader fills appSlots, which handleSamples later reads to place RuleOutputs, so
    // the apps header must be handled before the samples.
    AppSlots appSlots;
    if (auto apps = log.get_child_optional("Apps"))
        handleAppsHeader(members, *apps, appSlots, label);

    // A missing "DateTime" throws; the parsed start time is the base for every sample offset.
    const std::string dateTime = header.get<std::string>("DateTime");
    boost::posix_time::ptime startTime = Util::StringToTime(dateTime);
    TreeAdapter* sampleAdapter = adapterOf("Sample");

    // Every ':' becomes '_', so "10:05:30" gives "10_05_30".
    std::string moveName = dateTime;
    std::replace(moveName.begin(), moveName.end(), ':', '_');
    // With a label, the name becomes "log-10_05_30", prefixed by the data directory and '/' when a
    // data directory is set.
    if (!label.empty()) {
        moveName = "log-" + moveName;
        const std::string data = dataDirectory().string();
        if (!data.empty())
            moveName = data + "/" + moveName;
    }
    // name is set before the samples are converted, so a later throw still leaves it filled.
    name = moveName;

    // The samples are taken apart on a copy: a caller that retries keeps the whole log.
    if (log.count("Samples")) {
        // handleSamples erases the samples it visits, so it works on a copy of the "Samples" node;
        // its changes to pause are discarded.
        ptree work;
        work.put_child("Samples", log.get_child("Samples"));
        bool pause = pauseFlag;
        handleSamples(sampleAdapter, members, work, appSlots, startTime, label, pause);
    }

    // "IBI" takes precedence over "R-R.Data"; only one of the two is used.
    std::string rr;
    if (auto ibi = log.get_child_optional("IBI"))
        rr = ibi->data();
    else if (auto data = log.get_child_optional("R-R.Data"))
        rr = data->data();
    // An empty R-R text adds no "IBIData" member.
    if (!rr.empty()) {
        Array values = rrValues(rr);
        Object ibiData;
        ibiData["CompressedValues"] = compress(Vivoda::JSONAdapter::serialize(values));
        members["IBIData"] = std::move(ibiData);
    }
    return Vivoda::JSONAdapter::serialize(members);
}

bool JSONHelper::saveAsJson(std::string& name, const ptree& deviceInfo, const ptree& /*entry*/,
                            const ptree& log)
{
    // A "tml.DeviceLog" node selects the capitalised "Header"; "logs.Log" or the tree itself uses
    // "header".
    const ptree* node = &log;
    bool tmlForm = false;
    if (auto deviceLog = log.get_child_optional("tml.DeviceLog")) {
        node = &*deviceLog;
        tmlForm = true;
    } else if (auto raw = log.get_child_optional("logs.Log")) {
        node = &*raw;
    }
    const std::string serial = deviceInfo.get<std::string>("serial", "");
    const std::string model = deviceInfo.get<std::string>("model", "");

    std::string text;
    std::string moveName;
    try {
        // With an empty label, moveName is only the start time with '_' for ':', with no directory
        // prefix, so it can serve as the file name below.
        text = serializeMove(*node, moveName, model, serial, "", false, tmlForm);
    } catch (const std::exception& e) {
        DBG_ERROR("JSONHelper::saveAsJson: move not converted: %s", e.what());
        return false;
    }
    // The move is built before the directory and serial checks, so conversion errors are logged
    // first.
    const std::filesystem::path data(dataDirectory().string());
    if (data.empty()) {
        DBG_ERROR("JSONHelper::saveAsJson: no data directory, move not written");
        return false;
    }
    if (serial.empty()) {
        DBG_ERROR("JSONHelper::saveAsJson: device without serial, move not written");
        return false;
    }
    try {
        // The serial is one path component; the folders hold personal data, so only the owner
        // may enter them.
        const std::filesystem::path serialDir = Util::confinedPath(data, Util::safeFileName(serial));
        // The "moves" folder is built from the sanitised serial component and confined under the
        // data directory again.
        const std::filesystem::path movesDir = Util::confinedPath(data, serialDir.filename() / "moves");
        // create_directory makes one level only, so the folders are created from the data
        // directory downward; folders that already exist keep their permissions.
        for (const auto& dir : {data, serialDir, movesDir}) {
            if (!std::filesystem::exists(dir)) {
                std::filesystem::create_directory(dir);
                std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace);
            }
        }
        const std::string fileName = Util::safeFileName(moveName + ".json");
        // The file is confined under the data directory and written with mode 0600.
        Util::writeFileAtomically(Util::confinedPath(data, serialDir.filename() / "moves" / fileName),
                                  text + "\n", 0600);
        // Unlike serializeMove's name, this holds only the file name, not the path.
        name = fileName;
    } catch (const std::exception& e) {
        DBG_ERROR("JSONHelper::saveAsJson: move not written: %s", e.what());
        return false;
    }
    return true;
}

void JSONHelper::handleAppsHeader(Object& members, const ptree& apps, AppSlots& appSlots,
                                  const std::string& label)
{
    Array displayed;
    Array logged;
    // Every child counts toward appNumber, including one without "AppId", so numbers follow
    // positions in the header.
    std::uint8_t appNumber = 1;
    for (const auto& child : apps) {
        const ptree& app = child.second;
        if (!app.count("AppId")) {
            DBG_ERROR("[%s] %s missing_AppId element in Apps header (%d)", label.c_str(), "handleAppsHeader",
                      appNumber);
        } else {
            // A non-decimal AppId throws ptree_bad_data, which ends the whole move.
            const std::uint32_t id = parseU32(app.get<std::string>("AppId"));
            // Only the exact text "True" counts.
            if (app.count("Logged") && app.get<std::string>("Logged") == "True") {
                logged.emplace_back(id);
                // The slot is the app's index in LoggedRuleIDs: if apps 1 and 3 are logged and app
                // 2 is not, appSlots becomes {1:0, 3:1}.
                appSlots[appNumber] = static_cast<std::uint8_t>(logged.size() - 1);
            }
            if (app.count("Displayed") && app.get<std::string>("Displayed") == "True")
                displayed.emplace_back(id);
        }
        ++appNumber;
    }
    // An empty list adds no member.
    if (!displayed.empty())
        members["DisplayedRuleIDs"] = std::move(displayed);
    if (!logged.empty())
        members["LoggedRuleIDs"] = std::move(logged);
}

} // namespace Logging

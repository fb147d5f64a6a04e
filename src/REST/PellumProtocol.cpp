/*
 * Builds and reads the JSON bodies exchanged with the proxy, mostly through property trees. These
 * cover settings, points of interest, firmware requests, move uploads and the accepted and status
 * answers. Each answer must pass parseObject, which wants '{' as its first non-blank character,
 * before any field is copied into the caller's device tree. Area contents arrive as Base64 of
 * gzip. storeBinaryData decodes them in slices and inflates them through AreaInflater into an
 * AtomicFile, which it commits only after a complete stream within the cap. Uploads go the other
 * way through gzipBase64Lines, and proxyServerUrl maps a service type to its configured or default
 * URL.
 */
#include "REST/PellumProtocol.h"

#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <zlib.h>

#include "Common/AtomicFile.h"
#include "Common/SafePath.h"
#include "Common/StringConv.h"
#include "Common/debug.h"
#include "REST/QVConn.h"

namespace pt = boost::property_tree;

namespace Vivoda::Pellum
{

// Text that does not parse gives nothing rather than an exception.
std::optional<pt::ptree> parseJson(const std::string& answer)
{
    pt::ptree tree;
    try {
        std::stringstream stream(answer, std::ios::in | std::ios::out);
        ::Util::read_json_thread_safe(stream, tree);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return tree;
}

// Failures of toJsonString are turned into nothing here.
std::optional<std::string> writeJson(const pt::ptree& tree)
{
    try {
        return ::Util::toJsonString(tree);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace
{

// proxyServerUrl indexes the table by the service type's numeric value, so each entry's position
// must equal its type's value. The name also forms the setting key "WebService.proxy.<name>".
struct ProxyServer {
    const char* name;
    const char* defaultUrl; // nullptr: no proxy server for the environment
};

// Deployment data: the real hosts come from the settings. The development environments share
// one host and differ in the path; production and pre-production share the path.
constexpr std::array<ProxyServer, 10> kProxyServers{{
    {"nightly", "http://pellum.dev.qovelo.invalid/pellum-nightly"},
    {"testing", "http://pellum.dev.qovelo.invalid/pellum-testing"},
    {"production", "https://pellum.qovelo.invalid/pellum-prod"},
    {"partner", nullptr},
    {"preprod", "https://pellum-preprod.qovelo.invalid/pellum-prod"},
    {"localhost", "http://127.0.0.1:1417"},
    {"exttest", "http://pellum.dev.qovelo.invalid/pellum-exttest"},
    {"dev", "http://pellum.dev.qovelo.invalid/pellum-dev"},
    {"cloudconnectivity", nullptr},
    {"fieldtest", "http://pellum.dev.qovelo.invalid/pellum-fieldtest"},
}};

// The text of a JSON object answer as a tree; nothing for anything else.
std::optional<pt::ptree> parseObject(const std::string& answer)
{
    // Leading blanks are skipped. "  {\"a\":1}" is parsed, while "[1]", "\"x\"" and an empty text
    // give nothing without being parsed.
    const auto first = answer.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || answer[first] != '{')
        return std::nullopt;
    return parseJson(answer);
}

// A whole decimal integer (an optional sign, digits) of a leaf; nothing otherwise.
std::optional<std::int64_t> integerOf(const pt::ptree& node)
{
    // A node with children is not a number, even if it also has data.
    if (!node.empty())
        return std::nullopt;
    const std::string& text = node.data();
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // "-5" gives -5. "+5", " 5", "5s" and "9223372036854775808" (out of range) give nothing.
    if (begin != end && *begin == '+')
        return std::nullopt;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// Base64 decoding feeding a gzip inflater whose output goes to a sink; counts and caps the output.
class AreaInflater
{
  public:
    AreaInflater(::Util::AtomicFile& file, std::uint64_t cap) : mFile(file), mCap(cap)
    {
        // A windowBits of 16 + MAX_WBITS makes zlib accept only a gzip wrapper.
        if (inflateInit2(&mStream, 16 + MAX_WBITS) != Z_OK)
            throw std::runtime_error("inflate could not start");
    }
    // inflateEnd runs on every path out, including one taken by an exception from feed.
    ~AreaInflater() { inflateEnd(&mStream); }
    AreaInflater(const AreaInflater&) = delete;
    AreaInflater& operator=(const AreaInflater&) = delete;

    // Inflates the given bytes into a 16 KiB buffer, over and over, until zlib has taken all the
    // input. Each chunk produced is counted, checked against the cap and written to the file.
    void feed(const std::uint8_t* data, std::size_t size)
    {
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = static_cast<uInt>(size);
        while (mStream.avail_in > 0) {
            if (mEnded)
                throw std::runtime_error("data after the end of the gzip stream");
            std::array<std::uint8_t, 16384> out{};
            mStream.next_out = out.data();
            mStream.avail_out = static_cast<uInt>(out.size());
            const int status = inflate(&mStream, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible, so it is not treated as
            // corrupt data.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                throw std::runtime_error("corrupt gzip stream");
            const std::size_t produced = out.size() - mStream.avail_out;
            mTotal += produced;
            // The check comes before the write. With a cap of 1000, a total of 900 and 200 new
            // bytes, the total reaches 1100, the call throws and those 200 bytes are never
            // written.
            if (mTotal > mCap)
                throw std::runtime_error("content larger than the area (" + std::to_string(mCap) + " bytes)");
            mFile.write(out.data(), produced);
            if (status == Z_STREAM_END)
                mEnded = true;
            else if (status == Z_BUF_ERROR && produced == 0)
                break;
        }
    }
    void finish()
    {
        // Input that ran out before the gzip end marker counts as truncated.
        if (!mEnded)
            throw std::runtime_error("truncated gzip stream");
    }

  private:
    ::Util::AtomicFile& mFile;
    std::uint64_t mCap;
    // Running count across all feeds, compared with mCap.
    std::uint64_t mTotal = 0;
    bool mEnded = false;
    z_stream mStream{};
};

} // namespace

std::string proxyServerUrl(Qovelo::ServiceType type, const std::string& url)
{
    const auto index = static_cast<std::int32_t>(type);
    // For an unknown type the caller's URL is returned as given. An index outside the table gives
    // an empty string.
    if (index == Qovelo::unknown)
        return url;
    if (index < 0 || index >= static_cast<std::int32_t>(kProxyServers.size()))
        return std::string();
    const ProxyServer& server = kProxyServers[static_cast<std::size_t>(index)];
    // partner is checked before the null default, so it returns the marker text "INVALID URL"
    // rather than an empty string.
    if (type == Qovelo::partner) {
        DBG_ERROR("PellumService::getServerUrl: undefined Pellum server address");
        return "INVALID URL";
    }
    if (!server.defaultUrl)
        return std::string();
    // A non-empty setting wins over the built-in URL. cloudconnectivity has no default and already
    // returned an empty string above.
    const auto configured = Qovelo::readServiceSetting(std::string("WebService.proxy.") + server.name);
    if (configured && !configured->empty())
        return *configured;
    return server.defaultUrl;
}

int translateProxyCode(int code)
{
    // 409 counts as success and becomes 200. The listed codes pass unchanged, and any other code,
    // such as 201, 500 or 0, becomes 417.
    switch (code) {
    case 200:
    case 409:
        return 200;
    case 202:
    case 400:
    case 401:
    case 403:
    case 404:
    case 408:
    case 501:
    case 502:
    case 503:
    case 504:
        return code;
    default:
        return 417;
    }
}

std::optional<std::string> settingsRequestBody(const pt::ptree& device)
{
    pt::ptree request;
    // Only the device and tml.DeviceSettings subtrees are sent, and a subtree the device lacks is
    // left out.
    if (const auto node = device.get_child_optional("device"))
        request.put_child("device", *node);
    if (const auto node = device.get_child_optional("tml.DeviceSettings"))
        request.put_child("tml.DeviceSettings", *node);
    return writeJson(request);
}

bool applySettingsAnswer(pt::ptree& device, const std::string& answer)
{
    const auto tree = parseObject(answer);
    if (!tree)
        return false;
    // Each subtree replaces the device's own only when the answer has it. An object holding
    // neither still returns true and changes nothing.
    if (const auto node = tree->get_child_optional("device"))
        device.put_child("device", *node);
    if (const auto node = tree->get_child_optional("tml.DeviceSettings"))
        device.put_child("tml.DeviceSettings", *node);
    return true;
}

std::optional<std::string> poisRequestBody(const pt::ptree& device)
{
    pt::ptree request;
    if (const auto node = device.get_child_optional("device"))
        request.put_child("device", *node);
    if (const auto node = device.get_child_optional("tml.WayPoints"))
        request.put_child("tml.WayPoints", *node);
    else
        request.put("tml.WayPoints", "");
    return writeJson(request);
}

bool applyPoisAnswer(pt::ptree& device, const std::string& answer)
{
    const auto tree = parseObject(answer);
    if (!tree)
        return false;
    // Only tml.WayPoints is taken from the answer, and only when it is present.
    if (const auto node = tree->get_child_optional("tml.WayPoints"))
        device.put_child("tml.WayPoints", *node);
    return true;
}

std::string firmwareVersionRequest(const std::string& model, const std::string& hardware)
{
    pt::ptree request;
    request.put("service", "version");
    request.put("device.model", model);
    request.put("device.version.hardware", hardware);
    // Unlike writeJson, this lets exceptions from toJsonString reach the caller.
    return ::Util::toJsonString(request);
}

std::string firmwareUriRequest(const std::string& service, const std::string& uri)
{
    pt::ptree request;
    request.put("service", service);
    // put() would split a dotted URI into a path; the key is set as it stands.
    request.push_back({"uri", pt::ptree(uri)});
    return ::Util::toJsonString(request);
}

std::optional<pt::ptree> parseFirmwareAnswer(const std::string& answer)
{
    return parseObject(answer);
}

std::string gzipBase64Lines(const std::vector<std::uint8_t>& bytes)
{
    z_stream stream{};
    // Level 6, with a windowBits of 16 + 15 so the output has a gzip wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate could not start");
    std::string packed;
    // The buffer is sized from deflateBound plus slack so that a single Z_FINISH call is expected
    // to end the stream. Any other status throws below.
    packed.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t size = packed.size() - stream.avail_out;
    // The stream is freed before the status is checked, so a failure does not leak it.
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    packed.resize(size);
    std::string text;
    // Base64 takes 4 characters per 3 bytes, plus a line break after every 54 input bytes (72
    // characters). For 540 bytes that is 720 + 10 + 8.
    text.reserve(size / 3 * 4 + size / 54 + 8);
    CryptoPP::StringSource(packed, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), true, 72));
    return text;
}

std::string moveUploadJson(const std::string& model, const std::string& software, const std::string& hardware,
                           const std::vector<std::uint8_t>& bytes)
{
    pt::ptree doc;
    doc.put("Data.device.model", model);
    doc.put("Data.device.version.software", software);
    doc.put("Data.device.version.hardware", hardware);
    doc.put("Data.move.bin", gzipBase64Lines(bytes));
    // len is the size before compression.
    doc.put("Data.move.len", std::to_string(bytes.size()));
    return ::Util::toJsonString(doc);
}

std::string movesBinaryQuery(const std::string& model, const std::string& serial, const std::string& software)
{
    std::string query =
        "model=" + QVConn::encodeParameter(model) + "&serial=" + QVConn::encodeParameter(serial);
    // swversion is appended only when a software version is given.
    if (!software.empty())
        query += "&swversion=" + QVConn::encodeParameter(software);
    return query;
}

std::optional<Accepted> parseAccepted(const std::string& answer)
{
    const auto tree = parseObject(answer);
    if (!tree)
        return std::nullopt;
    const auto url = tree->get_child_optional("URL");
    const auto etc = tree->get_child_optional("ETC");
    // URL must be a leaf with non-empty text, and ETC must be a whole number.
    // {"URL":"x","ETC":"30"} gives {"x", 30}, while ETC "30s" gives nothing.
    if (!url || !etc || !url->empty() || url->data().empty())
        return std::nullopt;
    const auto seconds = integerOf(*etc);
    if (!seconds)
        return std::nullopt;
    return Accepted{url->data(), *seconds};
}

std::optional<int> parseStatus(const std::string& answer)
{
    const auto tree = parseObject(answer);
    if (!tree)
        return std::nullopt;
    const auto node = tree->get_child_optional("QV_HTTP_Status");
    if (!node)
        return std::nullopt;
    const auto status = integerOf(*node);
    // Only values from 100 to 599 count. 200 gives 200, while 42 or 700 give nothing.
    if (!status || *status < 100 || *status > 599)
        return std::nullopt;
    return static_cast<int>(*status);
}

std::optional<std::filesystem::path> confinedMoveFile(const std::filesystem::path& dataDirectory,
                                                      const std::string& fileName)
{
    // An empty directory or file name is refused.
    if (dataDirectory.empty() || fileName.empty())
        return std::nullopt;
    std::filesystem::path name(fileName);
    try {
        if (name.is_absolute()) {
            if (!::Util::isLexicallyWithin(dataDirectory, name))
                return std::nullopt;
            // With the data directory /data, the name /data/moves/a.bin becomes moves/a.bin before
            // confinedPath checks it. A path outside /data is refused above.
            name = name.lexically_normal().lexically_relative(dataDirectory.lexically_normal());
        }
        return ::Util::confinedPath(dataDirectory, name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool storeBinaryData(const std::string& path, const std::string& content, std::uint64_t maxBytes)
{
    DBG_DEBUG("PellumService::storeBinaryData called. path: %s", path.c_str());
    // Whatever the caller passes, no area may inflate beyond kMaxAreaBytes.
    const std::uint64_t cap = std::min(maxBytes, kMaxAreaBytes);
    try {
        ::Util::AtomicFile file{std::filesystem::path(path)};
        AreaInflater inflater(file, cap);
        // Base64 is decoded in slices so the compressed bytes never sit in memory whole.
        CryptoPP::Base64Decoder decoder;
        constexpr std::size_t kSlice = 64 * 1024;
        std::string decoded;
        for (std::size_t at = 0; at < content.size(); at += kSlice) {
            const std::size_t n = std::min(kSlice, content.size() - at);
            decoder.Put(reinterpret_cast<const CryptoPP::byte*>(content.data() + at), n);
            // Only what the decoder can already return is taken, so an unfinished group of Base64
            // characters waits for the next slice.
            decoded.resize(static_cast<std::size_t>(decoder.MaxRetrievable()));
            if (!decoded.empty()) {
                decoder.Get(reinterpret_cast<CryptoPP::byte*>(decoded.data()), decoded.size());
                inflater.feed(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size());
            }
        }
        // MessageEnd flushes the last group, which is then inflated like the others.
        decoder.MessageEnd();
        decoded.resize(static_cast<std::size_t>(decoder.MaxRetrievable()));
        if (!decoded.empty()) {
            decoder.Get(reinterpret_cast<CryptoPP::byte*>(decoded.data()), decoded.size());
            inflater.feed(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size());
        }
        inflater.finish();
        // The file is committed only after the gzip stream ended within the cap.
        file.commit();
        return true;
    } catch (const CryptoPP::Exception& e) {
        DBG_ERROR("PellumService: failed with CryptoPP::Exception: %s", e.what());
    } catch (const std::exception& e) {
        DBG_ERROR("PellumService: failed with std::exception: %s", e.what());
    }
    // No stale or partial content may be taken for the area later.
    std::error_code ignored;
    // Any failure removes the target path, whatever earlier content it held.
    std::filesystem::remove(path, ignored);
    return false;
}

} // namespace Vivoda::Pellum

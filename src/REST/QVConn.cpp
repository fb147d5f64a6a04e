/*
 * Implements the Qovelo client declared in QVConn.h. Each operation first checks any address or
 * query fragment it got from a caller with acceptAddress or acceptFragment, then composes the
 * request with buildURI, which adds the identity query string, plus its own encoded parameters. It
 * then passes exchange a lambda that makes the WebConnection call. Every operation that sends goes
 * through exchange, which refuses plain http to other machines, empties the host for full URLs
 * with HostClear, sets the answer limit that answerLimitOf picks by operation name, and folds a
 * VivodaException into a ReturnCode. The identity setters are read on each buildParameters call,
 * so they must be set before the requests that need them.
 */
#include "REST/QVConn.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "Common/debug.h"
#include "REST/HttpTransfer.h"
#include "platform/http/http_options.h"

namespace Vivoda
{

namespace
{

// Used both as the client's default content type and as the explicit content type of JSON and
// SEARCH requests.
const char* const kJson = "application/json";

// Only A–Z are lowered (adding 32 moves an ASCII capital to its small letter); every other byte,
// including non-ASCII ones, is kept, so non-ASCII hosts still compare byte for byte.
std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// The defaulted equality compares scheme, host and port, so an explicit default port matches an
// absent one: authorities "H" and "h:80" over http give equal origins.
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an http(s) URL; nothing for anything else, and for an authority with
// user information, an empty host or a port that is not a number in 1..65535.
std::optional<Origin> originOf(const std::string& url)
{
    const std::string lower = lowerAscii(url.substr(0, 8));
    Origin origin;
    std::size_t at = 0;
    if (lower.rfind("http://", 0) == 0) {
        origin.scheme = "http";
        origin.port = 80;
        at = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        origin.scheme = "https";
        origin.port = 443;
        at = 8;
    } else {
        return std::nullopt;
    }
    // The authority ends at the first '/', '?' or '#'; min turns a not-found npos into the
    // string's end.
    const std::size_t end = std::min(url.find_first_of("/?#", at), url.size());
    const std::string authority = url.substr(at, end - at);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return std::nullopt;
    std::size_t portAt = std::string::npos;
    // A bracketed literal keeps its brackets in the host, so "[::1]" can be compared directly by
    // isLoopback.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        // The host is lowered so that "Host" and "host" give equal origins.
        origin.host = lowerAscii(authority.substr(0, close + 1));
        if (close + 1 < authority.size()) {
            // After ']' only ":port" may follow; any other byte makes the authority unusable.
            if (authority[close + 1] != ':')
                return std::nullopt;
            portAt = close + 2;
        }
    } else {
        const std::size_t colon = authority.find(':');
        // With no colon, substr with npos takes the whole authority as the host.
        origin.host = lowerAscii(authority.substr(0, colon));
        if (colon != std::string::npos)
            portAt = colon + 1;
    }
    // An empty bracket pair is a host with no address, refused like an empty host.
    if (origin.host.empty() || origin.host == "[]")
        return std::nullopt;
    if (portAt != std::string::npos) {
        const std::string digits = authority.substr(portAt);
        // The five-digit cap keeps std::stoi from overflowing. "65536" passes the digit test and
        // is then refused by the range check, "08080" gives 8080, and a bare trailing ':' gives no
        // digits and is refused.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        origin.port = std::stoi(digits);
        if (origin.port < 1 || origin.port > 65535)
            return std::nullopt;
    }
    return origin;
}

bool isLoopback(const std::string& host)
{
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

bool hasControlOrBlank(const std::string& text)
{
    // Space (0x20) is included with the control bytes, and so is DEL.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// ".." in any spelling a server decodes to it.
bool hasDotDot(const std::string& text)
{
    std::string lower = lowerAscii(text);
    // Each "%2e" (either case, after lowering) becomes '.', and the search resumes at the replaced
    // byte, so "%2E%2e" and ".%2e" both reach "..".
    for (std::size_t at = lower.find("%2e"); at != std::string::npos; at = lower.find("%2e", at))
        lower.replace(at, 3, ".");
    return lower.find("..") != std::string::npos;
}

// Sends full URLs on a client with a host: the transport puts the host in front of every path,
// so it is emptied for the one request and put back afterwards, whatever happens.
class HostClear
{
  public:
    // The host is saved and cleared only when active, so an inactive guard leaves the connection
    // untouched.
    HostClear(WebConnection& connection, bool active) : mConnection(connection), mActive(active)
    {
        if (mActive) {
            mHost = mConnection.getHost();
            mConnection.setHost(std::string());
        }
    }
    // Runs on a normal return and while a request's exception unwinds, so the saved host is always
    // put back.
    ~HostClear()
    {
        if (mActive)
            mConnection.setHost(mHost);
    }
    // Copying is refused because a copy's destructor would restore the host a second time.
    HostClear(const HostClear&) = delete;
    HostClear& operator=(const HostClear&) = delete;

  private:
    WebConnection& mConnection;
    bool mActive;
    std::string mHost;
};

} // namespace

// Names not listed get the record limit. For example "getMember" gives 1 << 20 bytes, "getRoute"
// 16 << 20, and "downloadFile" 64 << 20.
std::uint64_t QVConn::answerLimitOf(std::string_view operation)
{
    // Records (settings, rules, member, status, firmware records, the short answers to uploads)
    // are kilobytes; the documents (timeline, routes, training plans, binary settings areas) are
    // megabytes; firmware images are the largest.
    static constexpr std::string_view kDocuments[] = {"getTimeline", "getRoute", "getRoutePoints",
                                                      "getTrainingPlan", "getBinarySettings"};
    if (operation == "downloadFile")
        return kImageAnswerLimit;
    for (const auto name : kDocuments)
        if (operation == name)
            return kDocumentAnswerLimit;
    return kRecordAnswerLimit;
}

QVConn::QVConn()
{
    // Requests that pass no content type of their own go out as JSON.
    setContentType(kJson);
}

QVConn::~QVConn() = default;

// Only stored in mAsyncResponse.
void QVConn::setMoveData(const std::string& first, const std::string& second)
{
    mAsyncResponse.first = first;
    mAsyncResponse.second = second;
}

bool QVConn::isFullUrl(const std::string& text)
{
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

std::string QVConn::encodeParameter(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The RFC 3986 unreserved set; every other byte, '/', '?', '&' and '=' included, is
        // escaped.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High nibble, then low nibble: a space (0x20) becomes "%20" and '/' (0x2F) becomes
            // "%2F".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string QVConn::buildParameters(bool applicationOnly) const
{
    std::string query = "?";
    // Empty values are skipped, so no bare "key=" is sent; with every identity field empty the
    // result is "?" alone.
    auto add = [&query](const char* key, const std::string& value) {
        if (value.empty())
            return;
        if (query.size() > 1)
            query += '&';
        query += key;
        query += encodeParameter(value);
    };
    // The order is fixed, so the same identity always yields the same query string.
    add("appname=", mAppName);
    add("appkey=", mAppKey);
    // Application-only requests leave out the user key, e-mail and serial.
    if (!applicationOnly) {
        add("userkey=", mUserKey);
        add("email=", mUserEmail);
        add("serial=", mDeviceSerial);
    }
    return query;
}

std::string QVConn::buildURI(const std::string& path, bool applicationOnly) const
{
    // A full URL gets no identity and no leading slash.
    if (isFullUrl(path))
        return path;
    std::string uri = path;
    // A relative path gains a slash: "devices" becomes "/devices" before the query string, e.g.
    // "/devices?appname=...".
    if (uri.empty() || uri.front() != '/')
        uri.insert(uri.begin(), '/');
    return uri + buildParameters(applicationOnly);
}

ReturnCode QVConn::makeReturnCode(const boost::system::error_code& error)
{
    const std::string category = error.category().name();
    // The category is recognised by its name string, not by comparing category objects.
    if (category == "HTTP") {
        switch (error.value()) {
        case 200:
        case 201:
            return RC_OK;
        case 202:
        case 400:
        case 401:
        case 403:
        case 404:
        case 409:
        case 500:
        case 501:
        case 502:
        case 503:
        case 504:
            // These statuses come back as the ReturnCode with the same number.
            return static_cast<ReturnCode>(error.value());
        // Any other status, e.g. 302 or 429, is folded into the generic server error.
        default:
            return RC_SERVER_ERROR;
        }
    }
    if (category == "generic") {
        namespace errc = boost::system::errc;
        // Compared by error condition, so platform codes equivalent to a timeout or a refusal
        // match too.
        if (error == errc::timed_out)
            return RC_TIMEOUT;
        if (error == errc::connection_refused || error == errc::protocol_error)
            return RC_UNAVAILABLE;
    }
    return RC_SERVER_ERROR;
}

ReturnCode QVConn::handleException(const VivodaException& exception)
{
    // The raw error value and message are logged before folding hides them.
    DBG_INFO("[%s] %s, return code %d (%s)", mLogTag.c_str(), "handleException", exception.what().value(),
             exception.message().c_str());
    return makeReturnCode(exception.what());
}

std::string QVConn::masked(const std::string& composed) const
{
    return detail::maskUrlSecrets(composed);
}

bool QVConn::acceptAddress(const char* operation, const std::string& address, Query query) const
{
    const char* reason = nullptr;
    // Checks run in order and the first matching reason is the one logged. '?' is refused only
    // with Query::Appended, because buildURI then adds its own "?".
    if (hasControlOrBlank(address) || address.find('#') != std::string::npos)
        reason = "a blank, control byte or '#'";
    else if (hasDotDot(address))
        reason = "'..'";
    else if (isFullUrl(address)) {
        // On a client with a host, a full URL must match the host's origin. If the host itself
        // cannot be parsed, no origin can equal it, so every full URL is refused. Without a host,
        // any well-formed origin passes here, and exchange still applies the http rule.
        const auto origin = originOf(address);
        if (!origin)
            reason = "a malformed URL";
        else if (!getHost().empty() && originOf(getHost()) != origin)
            reason = "a foreign scheme, host or port";
    } else if (address.empty() || address.front() != '/')
        reason = "no absolute path";
    else if (query == Query::Appended && address.find('?') != std::string::npos)
        reason = "'?'";
    if (!reason)
        return true;
    // The address is masked so that keys and e-mail in a refused URL do not reach the log.
    DBG_ERROR("[%s] %s: address %s refused (%s)", mLogTag.c_str(), operation, masked(address).c_str(),
              reason);
    return false;
}

bool QVConn::acceptFragment(const char* operation, const std::string& fragment) const
{
    // '&', '=' and '?' pass, since the fragment is pasted into the query unchanged after the
    // identity.
    if (!hasControlOrBlank(fragment) && fragment.find('#') == std::string::npos)
        return true;
    DBG_ERROR("[%s] %s: query fragment refused (a blank, control byte or '#')", mLogTag.c_str(), operation);
    return false;
}

ReturnCode QVConn::exchange(const char* operation, const std::string& composed,
                            const std::function<void()>& request,
                            const std::function<void(const VivodaException&)>& onFailure)
{
    const bool full = isFullUrl(composed);
    const std::string url = full ? composed : getHost() + composed;
    if (lowerAscii(url.substr(0, 7)) == "http://") {
        const auto origin = originOf(url);
        if (!origin || !isLoopback(origin->host)) {
            DBG_ERROR("[%s] %s: plain http to %s refused; only this machine is reached without TLS",
                      mLogTag.c_str(), operation, origin ? origin->host.c_str() : "a malformed URL");
            return RC_UNAVAILABLE;
        }
    }
    // Built after the http check, so a refused request never touches the host. Only a full URL on
    // a client with a host needs the host emptied.
    HostClear hostClear(*this, full && !getHost().empty());
    // Set before the request runs, so a request lambda may set its own limit afterwards (see the
    // binary getFirmwareService).
    setAnswerLimit(answerLimitOf(operation));
    try {
        request();
        return RC_OK;
    } catch (const VivodaException& e) {
        // The hook runs first so it can copy the failure's status or text into the caller's
        // outputs.
        if (onFailure)
            onFailure(e);
        return handleException(e);
    }
}

ReturnCode QVConn::downloadFile(const std::string& urlOrPath, std::unique_ptr<std::uint8_t[]>& buffer,
                                std::uint32_t& size)
{
    const bool full = isFullUrl(urlOrPath);
    // A full URL may carry its own '?', since nothing is appended to it.
    if (!acceptAddress("downloadFile", urlOrPath, full ? Query::None : Query::Appended))
        return RC_BAD_REQUEST;
    try {
        const std::string composed = full ? urlOrPath : buildURI(urlOrPath, true);
        return exchange("downloadFile", composed, [&] {
            // composed is tested again because a relative path has become "/path?..." and needs
            // host-prefixed getBinary.
            if (isFullUrl(composed))
                getBinaryFullPath(composed, buffer, size);
            else
                getBinary(composed, buffer, size);
        });
    } catch (const std::exception&) {
    } catch (...) {
    }
    // Reached only when something other than a VivodaException was thrown; every other outcome
    // returned from exchange.
    DBG_ERROR("QVConn::downloadFile unknown file download error for %s", masked(urlOrPath).c_str());
    return RC_SERVER_ERROR;
}

ReturnCode QVConn::getFirmwareInfo(const std::string& firmwarePath, std::string& out)
{
    // firmwarePath is not encoded, so its slashes are kept and the whole path is checked instead.
    const std::string path = "/devices/" + firmwarePath;
    if (!acceptAddress("getFirmwareInfo", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, true);
    return exchange("getFirmwareInfo", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getFirmwareVersion(const std::string& model, const std::string& hardwareVersion,
                                      const std::string& highestVersion, std::string& out)
{
    // Each caller value is percent-encoded, so a '/' in the model becomes "%2F"; the extra key
    // follows the identity query with '&'.
    const std::string composed =
        buildURI("/devices/" + encodeParameter(model) + "/" + encodeParameter(hardwareVersion), true) +
        "&maxfirmwareversion=" + encodeParameter(highestVersion.empty() ? "9.9.9" : highestVersion);
    return exchange("getFirmwareVersion", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getFirmwareService(const std::string& path, const std::string& payload, std::string& out)
{
    DBG_DEBUG("QVConn::getFirmwareService() called.");
    if (!acceptAddress("getFirmwareService", path, Query::Appended))
        return RC_BAD_REQUEST;
    // The full identity is sent, user key, e-mail and serial included.
    const std::string composed = buildURI(path, false);
    DBG_TRACE("[%s] %s, from URI %s", mLogTag.c_str(), "getFirmwareService", masked(composed).c_str());
    return exchange("getFirmwareService", composed, [&] {
        out = requestWithPayload(composed, payload, kJson, "SEARCH");
        DBG_TRACE("output: \n%zu bytes", out.size());
    });
}

ReturnCode QVConn::getFirmwareService(const std::string& path, const std::string& payload,
                                      std::unique_ptr<std::uint8_t[]>& buffer, std::uint32_t& size)
{
    DBG_DEBUG("QVConn::getFirmwareService() called.");
    if (!acceptAddress("getFirmwareService", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false);
    DBG_TRACE("[%s] %s, from URI %s", mLogTag.c_str(), "getFirmwareService", masked(composed).c_str());
    return exchange(
        "getFirmwareService", composed,
        [&] {
            // Replaces the record limit that exchange chose for the name "getFirmwareService".
            setAnswerLimit(kImageAnswerLimit); // the binary form fetches a firmware image
            binaryRequestWithPayload(composed, buffer, size, payload, kJson, "SEARCH");
        },
        [](const VivodaException& e) { DBG_ERROR("VivodaException: %s", e.message().c_str()); });
}

ReturnCode QVConn::getUserdevice(const std::string& serial, const std::string& model,
                                 const std::string& softwareVersion, std::string& out, bool fullRecord,
                                 bool includeAllCustomModes)
{
    // The serial is encoded into one path segment.
    std::string composed = buildURI("/userdevices/" + encodeParameter(serial), false);
    if (!fullRecord)
        composed += "&onlychangedsettings=true";
    // Always sent, with true or false.
    composed += includeAllCustomModes ? "&includeallcustommodes=true" : "&includeallcustommodes=false";
    if (!model.empty())
        composed += "&model=" + encodeParameter(model);
    if (!softwareVersion.empty())
        composed += "&eswversion=" + encodeParameter(softwareVersion);
    return exchange("getUserdevice", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::postUserdevice(const std::string& body, std::string& out)
{
    const std::string composed = buildURI("/userdevices/", false);
    return exchange("postUserdevice", composed, [&] { out = post(composed, body); });
}

ReturnCode QVConn::updateUserdevice(const std::string& serial, const std::string& body, std::string& out)
{
    const std::string composed =
        buildURI("/userdevices/" + encodeParameter(serial), false) + "&resetchangedsettings=true";
    return exchange("updateUserdevice", composed, [&] { out = update(composed, body); });
}

ReturnCode QVConn::postMove(const std::string& body, int& status)
{
    const std::string composed = buildURI("/moves/", false);
    return exchange(
        "postMove", composed,
        [&] {
            post(composed, body);
            // 200 is reported on any success, whatever status the service sent.
            status = 200;
            DBG_INFO("[%s] %s, Success (200 - OK)", mLogTag.c_str(), "postMove");
        },
        [&](const VivodaException& e) {
            // Only HTTP failures carry a status; a timeout or refused connection leaves status as
            // it was.
            if (e.what().category() == urdl::http::error_category())
                status = e.what().value();
        });
}

ReturnCode QVConn::getRoute(const std::string& path, std::string& out)
{
    if (!acceptAddress("getRoute", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false);
    DBG_TRACE("[%s] %s,from URI %s", mLogTag.c_str(), "getRoute", masked(composed).c_str());
    return exchange("getRoute", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getRoutePoints(const std::string& path, std::string& out)
{
    if (!acceptAddress("getRoutePoints", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false) + "&compressdata=true&type=routepoints&maxpoints=1000";
    DBG_TRACE("[%s] %s, from URI %s", mLogTag.c_str(), "getRoutePoints", masked(composed).c_str());
    return exchange("getRoutePoints", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getRule(const std::string& path, std::string& out)
{
    if (!acceptAddress("getRule", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false);
    DBG_TRACE("[%s] %s, from URI %s", mLogTag.c_str(), "getRule", masked(composed).c_str());
    return exchange("getRule", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getRules(std::string& out, const std::string& ruleType)
{
    std::string composed = buildURI("/rules/private", false);
    if (!ruleType.empty())
        composed += "&type=" + encodeParameter(ruleType);
    return exchange("getRules", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::postRule(const std::string& body, int& status, std::string& out)
{
    const std::string composed = buildURI("/rules/", false);
    return exchange(
        "postRule", composed,
        [&] {
            out = post(composed, body, std::string(kJson));
            status = 200;
            DBG_INFO("[%s] %s, Success (200 - OK)", mLogTag.c_str(), "postRule");
        },
        [&](const VivodaException& e) {
            if (e.what().category() == urdl::http::error_category())
                status = e.what().value();
            // Copied for every VivodaException, not only HTTP ones.
            out = e.output();
        });
}

ReturnCode QVConn::getStatus(const std::string& path, std::string& out)
{
    if (!acceptAddress("getStatus", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false);
    DBG_TRACE("[%s] %s, from URI %s", mLogTag.c_str(), "getStatus", masked(composed).c_str());
    return exchange("getStatus", composed, [&] { out = get(composed, urdl::option_set()); });
}

ReturnCode QVConn::getBinarySettings(const std::string& path, const std::string& serial,
                                     const std::string& payload, std::string& out)
{
    if (!acceptAddress("getBinarySettings", path, Query::Appended))
        return RC_BAD_REQUEST;
    // "&serial=" is appended even when serial is empty.
    const std::string composed = buildURI(path, false) + "&serial=" + encodeParameter(serial);
    DBG_TRACE("[%s] %s, from URI %s", mLogTag.c_str(), "getBinarySettings", masked(composed).c_str());
    return exchange("getBinarySettings", composed, [&] {
        out = requestWithPayload(composed, payload, kJson, "SEARCH");
        DBG_TRACE("requestWithPayload output: \n%zu bytes", out.size());
    });
}

ReturnCode QVConn::updateWithJson(const std::string& path, const std::string& body, std::string& out,
                                  const std::string& extraParameters)
{
    if (!acceptAddress("updateWithJson", path, Query::Appended) ||
        !acceptFragment("updateWithJson", extraParameters))
        return RC_BAD_REQUEST;
    std::string composed = buildURI(path, false);
    // Skipped when empty, so no trailing '&' is sent.
    if (!extraParameters.empty())
        composed += "&" + extraParameters;
    return exchange("updateWithJson", composed, [&] { out = update(composed, body, std::string(kJson)); });
}

ReturnCode QVConn::postJson(const std::string& path, const std::string& body, std::string& out)
{
    if (!acceptAddress("postJson", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false);
    return exchange(
        "postJson", composed, [&] { out = post(composed, body, std::string(kJson)); },
        [&](const VivodaException& e) { out = e.output(); });
}

ReturnCode QVConn::getTrainingPlan(std::string startDate, std::string endDate, std::string maxCount,
                                   const std::string& language, std::string& out)
{
    // The three dates and the count are always sent, as empty values if the caller gave none.
    std::string composed = buildURI("/training/plannedtrainingprogram/plannedtrainingprogrammoves", false) +
                           "&startdate=" + encodeParameter(startDate) +
                           "&enddate=" + encodeParameter(endDate) + "&maxcount=" + encodeParameter(maxCount);
    if (!language.empty())
        composed += "&activitynamelanguage=" + encodeParameter(language);
    return exchange("getTrainingPlan", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getMember(std::string& out)
{
    const std::string composed = buildURI("/members/private", false);
    return exchange("getMember", composed, [&] { out = get(composed); });
}

ReturnCode QVConn::getSgeeFile(const std::string&, std::string&)
{
    return RC_SERVER_ERROR;
}

ReturnCode QVConn::uploadFile(const std::string& path, const std::string& filePath, std::string& out)
{
    // Delegates with an empty fragment, which the four-argument form skips.
    return uploadFile(path, std::string(), filePath, out);
}

ReturnCode QVConn::uploadFile(const std::string& path, const std::string& extraParameters,
                              const std::string& filePath, std::string& out)
{
    if (!acceptAddress("uploadFile", path, Query::Appended) || !acceptFragment("uploadFile", extraParameters))
        return RC_BAD_REQUEST;
    std::string composed = buildURI(path, false);
    if (!extraParameters.empty())
        composed += "&" + extraParameters;
    return exchange(
        "uploadFile", composed, [&] { out = upload(std::filesystem::path(filePath), composed); },
        [&](const VivodaException& e) { out = e.output(); });
}

ReturnCode QVConn::deleteUri(const std::string& path)
{
    if (!acceptAddress("deleteUri", path, Query::Appended))
        return RC_BAD_REQUEST;
    const std::string composed = buildURI(path, false);
    // The answer body is dropped; only success or the folded failure is reported.
    return exchange("deleteUri", composed, [&] { del(composed); });
}

ReturnCode QVConn::postTimeline(const std::string& body, boost::system::error_code& error, std::string& out)
{
    const std::string composed = buildURI("/timeline/", false);
    return exchange(
        "postTimeline", composed,
        [&] {
            out = post(composed, body, std::string(kJson));
            // 201 is reported on any success, whatever the service answered.
            error = urdl::http::make_error_code(201);
        },
        [&](const VivodaException& e) {
            error = e.what();
            out = e.output();
        });
}

ReturnCode QVConn::getTimeline(const std::string& source, const std::string& startDate,
                               const std::string& endDate, boost::system::error_code& error, std::string& out)
{
    std::string composed = buildURI("/timeline/private", false);
    if (!source.empty())
        composed += "&source=" + encodeParameter(source);
    if (!startDate.empty())
        composed += "&startdate=" + encodeParameter(startDate);
    if (!endDate.empty())
        composed += "&enddate=" + encodeParameter(endDate);
    return exchange(
        "getTimeline", composed,
        [&] {
            out = get(composed);
            // 200 is reported on any success, whatever the service answered.
            error = urdl::http::make_error_code(200);
        },
        [&](const VivodaException& e) {
            error = e.what();
            out = e.output();
        });
}

ReturnCode QVConn::getAcceptedRequestStatus(const std::string& path, std::string& out)
{
    // Query::None lets the address keep its own '?'. A relative address still needs a leading '/',
    // and it is sent as given, with no identity added.
    if (!acceptAddress("getAcceptedRequestStatus", path, Query::None))
        return RC_BAD_REQUEST;
    return exchange("getAcceptedRequestStatus", path, [&] { out = get(path); });
}

} // namespace Vivoda

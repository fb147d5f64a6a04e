#include "platform/http/HttpTransport.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "Common/debug.h"

namespace platform::http
{

namespace
{

using Clock = std::chrono::steady_clock;
namespace errc = boost::system::errc;

// Largest raw header block kept of one response; a longer one ends the exchange with EPROTO.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr long kReceiveBufferBytes = 128 * 1024;
constexpr long kUploadBufferBytes = 256 * 1024;

// CURL and CURLM are both void, so each handle kind gets a deleter of its own.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct CurlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
    void operator()(curl_slist* h) const { curl_slist_free_all(h); }
    void operator()(char* p) const { curl_free(p); }
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlDeleter>;
using CurlStr = std::unique_ptr<char, CurlDeleter>;
using FilePtr = std::unique_ptr<std::FILE, CurlDeleter>;

void ensureCurlGlobal()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// RFC 9110 token characters: what a method name may be made of.
bool isToken(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

std::string trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// A header value never carries a line break or NUL: one would end the header early and let the
// rest of the value (say, a host application's user-agent text) inject headers of its own.
std::string headerSafe(const std::string& value)
{
    std::string out = value;
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

struct UrlParts {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;      // the scheme's default port when the URL names none
    bool userInfo = false; // "user[:password]@" before the host, even an empty one
};

// Parses `text` as an absolute URL, or as a reference relative to `base` when one is given.
std::optional<UrlParts> parseUrl(const std::string& text, const std::string* base = nullptr)
{
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    UrlPtr u(curl_url());
    if (!u)
        return std::nullopt;
    if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    UrlParts parts;
    if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    parts.url = CurlStr(raw).get();
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    parts.scheme = CurlStr(raw).get();
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK)
        return std::nullopt;
    parts.host = CurlStr(raw).get();
    if (curl_url_get(u.get(), CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return std::nullopt;
    parts.port = CurlStr(raw).get();
    raw = nullptr;
    const CURLUcode user = curl_url_get(u.get(), CURLUPART_USER, &raw, 0);
    CurlStr userText(raw);
    parts.userInfo = user == CURLUE_OK;
    if (!equalsNoCase(parts.scheme, "http") && !equalsNoCase(parts.scheme, "https"))
        return std::nullopt;
    if (parts.host.empty())
        return std::nullopt;
    return parts;
}

// State of one hop (one request/response) shared with libcurl's callbacks. All callbacks run on
// the calling thread inside curl_multi_perform, so nothing here needs a lock.
struct HopContext {
    const TransferPlan* plan = nullptr;
    std::string url;
    std::string originUrl;
    int hop = 0;

    Clock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;

    ResponseHeaderReader headers;
    bool headerTooBig = false;
    std::optional<std::string> redirectTarget;

    std::uint64_t bodyBytes = 0;
    bool bodyTooBig = false;
    std::exception_ptr sinkError;

    std::FILE* uploadFile = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& ctx = *static_cast<HopContext*>(user);
    const size_t n = size * count;
    ctx.lastActivity = Clock::now();
    switch (ctx.headers.addLine(std::string_view(data, n))) {
    case ResponseHeaderReader::Event::TooLong:
        ctx.headerTooBig = true;
        return 0;
    case ResponseHeaderReader::Event::FinalHeaderComplete:
        // Decided here, before the body, so that a followed redirect's body reaches nobody.
        if (ctx.plan->followRedirects && ctx.headers.status()) {
            const int status = *ctx.headers.status();
            ctx.redirectTarget =
                redirectTarget(status, ctx.headers.location(), ctx.url, ctx.originUrl, ctx.hop);
            if (!ctx.redirectTarget && status >= 300 && status <= 399 && !ctx.headers.location().empty())
                DBG_DEBUG("Vivoda: redirect to %s not followed",
                          maskUrlSecrets(ctx.headers.location()).c_str());
        }
        if (!ctx.redirectTarget && ctx.plan->declaredLength) {
            const auto length = contentLength(ctx.headers.header());
            if (length && *length <= ctx.plan->maxBodyBytes)
                ctx.plan->declaredLength(*length);
        }
        break;
    case ResponseHeaderReader::Event::More:
        break;
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& ctx = *static_cast<HopContext*>(user);
    const size_t n = size * count;
    ctx.lastActivity = Clock::now();
    if (ctx.redirectTarget)
        return n; // body of a redirect we follow: nobody wants it
    if (ctx.bodyBytes + n > ctx.plan->maxBodyBytes) {
        ctx.bodyTooBig = true;
        return 0;
    }
    ctx.bodyBytes += n;
    if (!ctx.plan->sink)
        return n;
    try {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        for (size_t off = 0; off < n; off += kChunkSize)
            ctx.plan->sink(bytes + off, std::min(kChunkSize, n - off));
    } catch (...) {
        // Never unwind through libcurl's C frames: abort the transfer and rethrow afterwards.
        ctx.sinkError = std::current_exception();
        return 0;
    }
    return n;
}

size_t onUploadRead(char* buffer, size_t size, size_t count, void* user)
{
    auto& ctx = *static_cast<HopContext*>(user);
    const size_t got = std::fread(buffer, 1, size * count, ctx.uploadFile);
    if (got == 0 && std::ferror(ctx.uploadFile))
        return CURL_READFUNC_ABORT;
    if (got > 0)
        ctx.lastActivity = Clock::now();
    return got;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto& ctx = *static_cast<HopContext*>(user);
    if (dlnow != ctx.lastDown || ulnow != ctx.lastUp) {
        ctx.lastDown = dlnow;
        ctx.lastUp = ulnow;
        ctx.lastActivity = Clock::now();
    }
    return 0;
}

boost::system::error_code foldCurlError(CURLcode code, long osErrno, const HopContext& ctx)
{
    using boost::system::errc::make_error_code;
    if (ctx.bodyTooBig)
        return make_error_code(errc::file_too_large);
    switch (code) {
    case CURLE_OK:
        return {};
    case CURLE_OPERATION_TIMEDOUT:
        return make_error_code(errc::timed_out);
    case CURLE_FILESIZE_EXCEEDED:
        return make_error_code(errc::file_too_large);
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        return make_error_code(errc::io_error);
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (osErrno > 0)
            return boost::system::error_code(static_cast<int>(osErrno), boost::system::generic_category());
        break;
    default:
        break;
    }
    // Name, TLS and protocol failures have no errno of their own.
    DBG_DEBUG("Error: %d (%s)", static_cast<int>(code), curl_easy_strerror(code));
    return make_error_code(errc::protocol_error);
}

struct HopOutcome {
    TransferResult result;
    std::optional<std::string> redirectTarget;
    std::exception_ptr sinkError;
};

// Opens the plan's upload file, if any, for the hop; false when it is missing or unreadable.
bool openUpload(const TransferPlan& plan, HopContext& ctx, FilePtr& upload, curl_off_t& uploadSize)
{
    if (!plan.uploadFile)
        return true;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*plan.uploadFile, ec))
        return false;
    const auto size = std::filesystem::file_size(*plan.uploadFile, ec);
    upload.reset(std::fopen(plan.uploadFile->c_str(), "rb"));
    if (ec || !upload)
        return false;
    uploadSize = static_cast<curl_off_t>(size);
    ctx.uploadFile = upload.get();
    return true;
}

// Collects whether every curl_easy_setopt took.
struct EasyOptions {
    CURL* easy;
    bool ok = true;
    template <typename T> void set(CURLoption option, T value)
    {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    }
};

// Protocols, TLS checks, proxy, buffers and the callbacks on the hop's context.
void setTransportOptions(EasyOptions& o, const RequestMessage& request, const TransferPlan& plan,
                         HopContext& ctx)
{
    o.set(CURLOPT_PROTOCOLS_STR, "http,https");
    o.set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_FOLLOWLOCATION, 0L);
    o.set(CURLOPT_SSL_VERIFYPEER, 1L);
    o.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        o.set(CURLOPT_CAINFO, request.caFile.c_str());
        o.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!plan.useProxy)
        o.set(CURLOPT_PROXY, ""); // an empty proxy switches the environment's proxy off
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    o.set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    o.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    o.set(CURLOPT_HEADERFUNCTION, &onHeader);
    o.set(CURLOPT_HEADERDATA, static_cast<void*>(&ctx));
    o.set(CURLOPT_WRITEFUNCTION, &onBody);
    o.set(CURLOPT_WRITEDATA, static_cast<void*>(&ctx));
    o.set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    o.set(CURLOPT_XFERINFODATA, static_cast<void*>(&ctx));
    o.set(CURLOPT_NOPROGRESS, 0L);
    // A declared length beyond what the caller may hold (or beyond any number) is refused before
    // a byte of the body is taken.
    o.set(CURLOPT_MAXFILESIZE_LARGE,
          static_cast<curl_off_t>(std::min<std::uint64_t>(plan.maxBodyBytes, INT64_MAX)));
}

// The method and what is sent: an upload file, a body text, an empty body for POST and PUT.
void setMethodAndBody(EasyOptions& o, const std::string& method, const std::string* body, bool upload,
                      curl_off_t uploadSize, HopContext& ctx)
{
    if (upload) {
        o.set(CURLOPT_POST, 1L);
        o.set(CURLOPT_READFUNCTION, &onUploadRead);
        o.set(CURLOPT_READDATA, static_cast<void*>(&ctx));
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, uploadSize);
    } else if (body) {
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        o.set(CURLOPT_POSTFIELDS, body->data());
    } else if (method == "POST" || method == "PUT") {
        // No body given: still send "Content-Length: 0" so servers do not wait for one.
        o.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        o.set(CURLOPT_POSTFIELDS, "");
    } else if (method == "HEAD") {
        o.set(CURLOPT_NOBODY, 1L);
    } else {
        o.set(CURLOPT_HTTPGET, 1L);
    }
    const bool postLike = upload || body || method == "POST" || method == "PUT";
    if ((postLike && method != "POST") || (!postLike && method != "GET" && method != "HEAD"))
        o.set(CURLOPT_CUSTOMREQUEST, method.c_str());
}

// The request's headers, in order; then the ones libcurl would add by itself are switched off
// (an empty "Name:" removes it) unless the request set them. The list must outlive the hop.
void setHeaders(EasyOptions& o, const RequestMessage& request, bool hasBody, SlistPtr& headers)
{
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            o.ok = false;
            return;
        }
        list = next;
        headers.release();
        headers.reset(list);
    };
    for (const auto& [name, value] : request.headers)
        append(name + ": " + headerSafe(value));
    append("Expect:");
    if (!request.header("Accept"))
        append("Accept:");
    if (hasBody && !request.header("Content-Type"))
        append("Content-Type:");
    o.set(CURLOPT_HTTPHEADER, list);
}

// Drives the hop until it ends, is cancelled, falls silent for too long or passes the total
// deadline. Sets `done` and `code` when libcurl finished the transfer.
void driveHop(CURLM* multi, CURL* e, const TransferPlan& plan, const HopContext& ctx,
              std::optional<Clock::time_point> totalDeadline, HopOutcome& out, bool& done, CURLcode& code)
{
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (ctx.sinkError)
            return;
        if (plan.cancelled && plan.cancelled()) {
            out.result.cancelled = true;
            return;
        }
        if (mc != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            done = true;
            return;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            return;
        const auto now = Clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1));
        if (plan.cancelled)
            wait = kCancelPollInterval;
        auto bound = [&](Clock::time_point deadline) {
            if (now >= deadline) {
                out.result.timedOut = true;
                return;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        };
        if (plan.silenceLimit)
            bound(ctx.lastActivity + *plan.silenceLimit);
        if (totalDeadline)
            bound(*totalDeadline);
        if (out.result.timedOut)
            return;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), nullptr);
    }
}

// The hop's result from how it ended: cancelled, timed out, a header too long, libcurl's code.
void foldOutcome(HopOutcome& out, HopContext& ctx, bool done, CURLcode code, long osErrno)
{
    using boost::system::errc::make_error_code;
    out.sinkError = ctx.sinkError;
    out.result.status = ctx.headers.status();
    out.result.header = ctx.headers.takeHeader();
    if (out.result.cancelled) {
        out.result.error = make_error_code(errc::operation_canceled);
    } else if (out.result.timedOut) {
        out.result.error = make_error_code(errc::timed_out);
    } else if (ctx.headerTooBig) {
        DBG_DEBUG("Error: %d (%s)", int(CURLE_WRITE_ERROR), "response header too long");
        out.result.error = make_error_code(errc::protocol_error);
    } else if (done) {
        out.result.error = foldCurlError(code, osErrno, ctx);
        out.result.completed = code == CURLE_OK;
    } else if (!ctx.sinkError) {
        out.result.error = make_error_code(errc::protocol_error);
    }
    if (out.result.completed && ctx.redirectTarget)
        out.redirectTarget = ctx.redirectTarget;
}

HopOutcome runHop(const std::string& url, const std::string& method, const std::string* body,
                  const RequestMessage& request, const TransferPlan& plan, const std::string& originUrl,
                  int hop, std::optional<Clock::time_point> totalDeadline)
{
    using boost::system::errc::make_error_code;
    HopOutcome out;
    HopContext ctx;
    ctx.plan = &plan;
    ctx.url = url;
    ctx.originUrl = originUrl;
    ctx.hop = hop;
    ctx.lastActivity = Clock::now();

    FilePtr upload;
    curl_off_t uploadSize = 0;
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    if (!openUpload(plan, ctx, upload, uploadSize) || !easy || !multi) {
        out.result.error = make_error_code(errc::not_a_stream);
        return out;
    }
    CURL* e = easy.get();
    EasyOptions options{e};
    options.set(CURLOPT_URL, url.c_str());
    setTransportOptions(options, request, plan, ctx);
    setMethodAndBody(options, method, body, upload != nullptr, uploadSize, ctx);
    SlistPtr headers;
    setHeaders(options, request, upload || body, headers);
    if (!options.ok || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        out.result.error = make_error_code(errc::not_a_stream);
        return out;
    }

    CURLcode code = CURLE_OK;
    bool done = false;
    driveHop(multi.get(), e, plan, ctx, totalDeadline, out, done, code);

    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    curl_multi_remove_handle(multi.get(), e);
    foldOutcome(out, ctx, done, code, osErrno);
    return out;
}

} // namespace

// The Content-Length value of a raw header block, when it holds one that is a plain number.
std::optional<std::uint64_t> contentLength(std::string_view header)
{
    while (!header.empty()) {
        const auto eol = header.find('\n');
        const std::string_view line = header.substr(0, eol);
        header = eol == std::string_view::npos ? std::string_view() : header.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !equalsNoCase(line.substr(0, colon), "content-length"))
            continue;
        const std::string value = trim(line.substr(colon + 1));
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return std::nullopt;
        return n;
    }
    return std::nullopt;
}

ResponseHeaderReader::Event ResponseHeaderReader::addLine(std::string_view line)
{
    Event event = Event::More;
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        mHeader.clear();
        mLocation.clear();
        mStatus.reset();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int value = 0;
            const auto digits = line.substr(sp + 1);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc() && end - digits.data() == 3)
                mStatus = value;
        }
    } else if (line == "\r\n" || line == "\n") {
        if (mStatus && *mStatus >= 200)
            event = Event::FinalHeaderComplete;
    } else {
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), "location"))
            mLocation = trim(line.substr(colon + 1));
    }
    if (mHeader.size() + line.size() > kMaxHeaderBytes)
        return Event::TooLong;
    mHeader.append(line);
    return event;
}

std::optional<std::string> redirectTarget(int status, const std::string& location,
                                          const std::string& currentUrl, const std::string& originUrl,
                                          int hop)
{
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    if (location.empty() || hop >= kMaxRedirects)
        return std::nullopt;
    const auto target = parseUrl(location, &currentUrl);
    const auto origin = parseUrl(originUrl);
    // The request URL carries the client's keys: a redirect goes nowhere but to the same
    // origin (scheme, host and port: another port on the same host is another server), only over
    // TLS, and never with credentials of the server's choosing.
    if (!target || !origin || !equalsNoCase(target->scheme, "https") ||
        !equalsNoCase(target->scheme, origin->scheme) || !equalsNoCase(target->host, origin->host) ||
        target->port != origin->port || target->userInfo)
        return std::nullopt;
    return target->url;
}

void RequestMessage::setHeader(const std::string& name, const std::string& value)
{
    for (auto& h : headers)
        if (equalsNoCase(h.first, name)) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

const std::string* RequestMessage::header(const std::string& name) const
{
    for (const auto& h : headers)
        if (equalsNoCase(h.first, name))
            return &h.second;
    return nullptr;
}

std::optional<RequestMessage> createRequest(const std::string& url, const std::string& method)
{
    ensureCurlGlobal();
    if (!isToken(method) || !parseUrl(url))
        return std::nullopt;
    RequestMessage m;
    m.method = method;
    m.url = url;
    return m;
}

namespace
{

class CurlTransport : public HttpTransport
{
  public:
    TransferResult perform(const RequestMessage& request, const TransferPlan& plan) override;
};

std::mutex s_transportLock;
std::shared_ptr<HttpTransport> s_transport; // guarded by s_transportLock

} // namespace

std::shared_ptr<HttpTransport> makeCurlTransport()
{
    return std::make_shared<CurlTransport>();
}

HttpTransport& transport()
{
    std::lock_guard<std::mutex> lock(s_transportLock);
    if (!s_transport)
        s_transport = makeCurlTransport();
    return *s_transport;
}

void setTransport(std::shared_ptr<HttpTransport> next)
{
    std::lock_guard<std::mutex> lock(s_transportLock);
    s_transport = std::move(next);
}

TransferResult CurlTransport::perform(const RequestMessage& request, const TransferPlan& plan)
{
    ensureCurlGlobal();
    std::optional<Clock::time_point> totalDeadline;
    if (plan.totalLimit)
        totalDeadline = Clock::now() + *plan.totalLimit;

    std::string url = request.url;
    std::string method = request.method;
    const std::string* body = request.body ? &*request.body : nullptr;
    for (int hop = 0;; ++hop) {
        HopOutcome h = runHop(url, method, body, request, plan, request.url, hop, totalDeadline);
        if (h.sinkError)
            std::rethrow_exception(h.sinkError);
        if (!h.redirectTarget)
            return std::move(h.result);
        const int status = h.result.status.value_or(0);
        // 303 asks for a GET; 301 and 302 turn a POST into a GET as every browser does. 307 and
        // 308 repeat the request as it was.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body = nullptr;
        }
        DBG_DEBUG("Vivoda: redirected to %s", maskUrlSecrets(*h.redirectTarget).c_str());
        url = *h.redirectTarget;
    }
}

namespace
{

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A parameter name as a server reads it: "%XX" escapes and '+' decoded.
std::string decodedName(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 &&
            hexValue(name[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(name[i + 1]) * 16 + hexValue(name[i + 2])));
            i += 2;
        } else {
            out.push_back(name[i] == '+' ? ' ' : name[i]);
        }
    }
    return out;
}

// The key a server files the parameter under: the decoded name up to an array suffix ("key[]",
// "key[0]"), without the blanks and control bytes (a decoded NUL or '+' included) around it.
std::string keyName(std::string_view rawName)
{
    std::string name = decodedName(rawName);
    name.resize(std::min(name.size(), name.find('[')));
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
    while (!name.empty() && blank(name.back()))
        name.pop_back();
    std::size_t start = 0;
    while (start < name.size() && blank(name[start]))
        ++start;
    return name.substr(start);
}

bool isSecretName(std::string_view rawName)
{
    const std::string name = keyName(rawName);
    return equalsNoCase(name, "appkey") || equalsNoCase(name, "userkey") || equalsNoCase(name, "email");
}

} // namespace

std::string maskUrlSecrets(const std::string& url)
{
    // A fragment is never sent, but a caller may have put anything there: it is shown as "***".
    const auto fragment = url.find('#');
    const auto end = fragment == std::string::npos ? url.size() : fragment;
    const std::string maskedFragment = fragment == std::string::npos ? "" : "#***";
    const auto query = url.find('?');
    if (query == std::string::npos || query > end)
        return url.substr(0, end) + maskedFragment;
    std::string out = url.substr(0, query + 1);
    std::size_t pos = query + 1;
    // Servers split parameters at '&' and many at ';' as well; both count here.
    while (pos <= end) {
        std::size_t sep = url.find_first_of("&;", pos);
        if (sep == std::string::npos || sep > end)
            sep = end;
        std::string_view param(url.data() + pos, sep - pos);
        const auto eq = param.find('=');
        const auto name = param.substr(0, eq);
        if (eq != std::string_view::npos && isSecretName(name))
            out.append(name).append("=***");
        else
            out.append(param);
        if (sep == end)
            break;
        out.push_back(url[sep]);
        pos = sep + 1;
    }
    return out + maskedFragment;
}

} // namespace platform::http

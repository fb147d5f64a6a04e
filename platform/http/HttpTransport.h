// The HTTP transport beneath the web-service client: one exchange (request, redirects, the final
// response's body handed over in chunks) behind one interface, so that tests plug in a fake and
// the client never sees a library type.
//   - CurlTransport (CurlTransport.cpp): HTTP/1.1 and TLS over libcurl; the process's transport.
//   - FakeHttpTransport (FakeHttpTransport.h): scripted answers for tests, no network.
// The URL helpers below (createRequest, redirectTarget, maskUrlSecrets) and the header reader are
// the transport's policy, shared by both.
//
// Threading: one transport object serves any number of threads at once; each exchange runs
// entirely on the thread that calls perform(), and every callback of its plan is called on that
// thread. Ownership is written at each member.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace platform::http
{

// An HTTP/1.1 request: method, absolute URL, headers in the order they were first set, body.
struct RequestMessage {
    std::string method;
    std::string url;
    // Setting a header that is already there replaces its value in place (it keeps its position).
    std::vector<std::pair<std::string, std::string>> headers;
    // Exact body bytes; none means no body.
    std::optional<std::string> body;
    // Certificate authorities to trust instead of the system store (PEM file); empty: the system's.
    std::string caFile;

    void setHeader(const std::string& name, const std::string& value);
    const std::string* header(const std::string& name) const;
};

// Checks that `url` is an absolute http or https URL and `method` an HTTP token, and makes a
// request message for them. Returns nothing when either is not usable (the caller reports EINVAL
// "invalid url"). Any thread.
std::optional<RequestMessage> createRequest(const std::string& url, const std::string& method);

inline constexpr std::size_t kChunkSize = 8191;
inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

// How one exchange is run. The plan and everything it refers to belong to the caller and must
// live until perform() returns.
struct TransferPlan {
    // Follow redirects: at most kMaxRedirects, only to https and only to the request's own origin.
    bool followRedirects = true;
    // Go through the proxy the usual environment variables name (http_proxy, https_proxy, ...).
    bool useProxy = true;
    // Longest silence allowed between two bytes moving on the connection (either direction).
    std::optional<std::chrono::milliseconds> silenceLimit;
    // Limit of the whole exchange, redirects included.
    std::optional<std::chrono::milliseconds> totalLimit;
    // When set, the body is streamed from this regular file (its size known up front).
    std::optional<std::filesystem::path> uploadFile;
    // Receives the final response's body in order, in chunks of at most kChunkSize bytes. An
    // exception it throws aborts the transfer and is rethrown by perform().
    std::function<void(const std::uint8_t*, std::size_t)> sink;
    // Most body bytes the sink may be given; more aborts the transfer with EFBIG.
    std::uint64_t maxBodyBytes = UINT64_MAX;
    // Called once with the final response's declared Content-Length before its body, when it
    // declares one (at most maxBodyBytes, else the transfer ends with EFBIG instead).
    std::function<void(std::uint64_t)> declaredLength;
    // Asked at least every kCancelPollInterval; true ends the transfer with ECANCELED.
    std::function<bool()> cancelled;
};

struct TransferResult {
    // Transport failure (generic category); empty when the exchange itself went through.
    boost::system::error_code error;
    // The silence or total limit passed; `error` is ETIMEDOUT then.
    bool timedOut = false;
    // The body reached its normal end.
    bool completed = false;
    // The plan's cancel question said yes; `error` is ECANCELED then.
    bool cancelled = false;
    // Status and raw header block of the last response received, when one was received.
    std::optional<int> status;
    std::string header;
};

class HttpTransport
{
  public:
    virtual ~HttpTransport() = default;

    // Runs one exchange on the calling thread and blocks until it has ended: connects, sends the
    // request (TLS peer and host verified), follows redirects as the plan allows, and hands the
    // final response's body to the plan's sink. May be called from any thread, by several
    // threads at once. Transport failures (refused, reset, TLS, name, malformed answer, limits,
    // cancel) come back in the result, never as exceptions; it throws only what the sink throws
    // and std::bad_alloc. Keeps nothing of the request or plan after it returns.
    virtual TransferResult perform(const RequestMessage& request, const TransferPlan& plan) = 0;
};

// The process's transport: libcurl unless a test installed another. The reference stays valid
// until the next setTransport. Any thread.
HttpTransport& transport();
// Installs `transport` for the whole process; null restores libcurl. Meant for start-up and
// tests, while no exchange runs.
void setTransport(std::shared_ptr<HttpTransport> transport);
// A new libcurl transport (the Linux implementation).
std::shared_ptr<HttpTransport> makeCurlTransport();

// Collects the header lines of one hop's responses as they arrive, one per call. A status line
// ("HTTP/...") starts a new block (an interim 1xx answer precedes the final one).
class ResponseHeaderReader
{
  public:
    enum class Event { More, FinalHeaderComplete, TooLong };

    Event addLine(std::string_view line);

    // Status of the last status line, when it held a three-digit number.
    const std::optional<int>& status() const { return mStatus; }
    // The Location value of the current block, blanks trimmed.
    const std::string& location() const { return mLocation; }
    // The raw current block, status line and blank line included.
    const std::string& header() const { return mHeader; }
    std::string takeHeader() { return std::move(mHeader); }

  private:
    std::optional<int> mStatus;
    std::string mLocation;
    std::string mHeader;
};

// Where a redirect answer leads when it may be followed: a 301, 302, 303, 307 or 308 whose
// Location resolves (against `currentUrl`) to an https URL with the scheme, host and port of
// `originUrl` (the request's first URL), and `hop` below kMaxRedirects. Nothing otherwise.
std::optional<std::string> redirectTarget(int status, const std::string& location,
                                          const std::string& currentUrl, const std::string& originUrl,
                                          int hop);

// The URL with the values of its "appkey", "userkey" and "email" query parameters and its whole
// fragment replaced by "***", for logging. Names are compared as a server reads them: after "%XX"
// and '+' decoding, up to an array suffix ("[...]"), without surrounding blanks and control bytes,
// and without regard to case; parameters are separated by '&' or ';'.
std::string maskUrlSecrets(const std::string& url);

// The Content-Length value of a raw header block, when it holds one that is a plain number.
std::optional<std::uint64_t> contentLength(std::string_view header);

} // namespace platform::http

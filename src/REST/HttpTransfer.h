// One HTTP exchange over libcurl, run on the calling thread. Internal to the REST module:
// WebConnection builds a RequestMessage and a TransferPlan and folds the TransferResult into its
// own outcomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace Vivoda::detail {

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

// Checks that `url` is an absolute http or https URL and makes a request message for it.
// Returns nothing when the URL is not usable (the caller reports EINVAL "invalid url").
std::optional<RequestMessage> createRequest(const std::string& url, const std::string& method);

struct TransferPlan {
    // Follow redirects: at most kMaxRedirects, only to https and only to the request's own host.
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
    // exception it throws aborts the transfer and is rethrown by performTransfer.
    std::function<void(const std::uint8_t*, std::size_t)> sink;
    // Most body bytes the sink may be given; more aborts the transfer with EFBIG.
    std::uint64_t maxBodyBytes = UINT64_MAX;
};

inline constexpr std::size_t kChunkSize = 8191;
inline constexpr int kMaxRedirects = 5;

struct TransferResult {
    // Transport failure (generic category); empty when the exchange itself went through.
    boost::system::error_code error;
    // The silence or total limit passed; `error` is ETIMEDOUT then.
    bool timedOut = false;
    // The body reached its normal end.
    bool completed = false;
    // Status and raw header block of the last response received, when one was received.
    std::optional<int> status;
    std::string header;
};

// Runs the exchange. Never throws for transport failures (they come back in the result); throws
// what the sink throws, and std::bad_alloc.
TransferResult performTransfer(const RequestMessage& request, const TransferPlan& plan);

// Collects the header lines of one hop's responses as libcurl hands them over, one per call.
// A status line ("HTTP/...") starts a new block (an interim 1xx answer precedes the final one).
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
// Location resolves (against `currentUrl`) to an https URL on `originHost`, and `hop` below
// kMaxRedirects. Nothing otherwise.
std::optional<std::string> redirectTarget(int status, const std::string& location, const std::string& currentUrl,
                                          const std::string& originHost, int hop);

// The URL with the values of its "appkey", "userkey" and "email" query parameters (names
// compared without regard to case) replaced by "***", for logging.
std::string maskUrlSecrets(const std::string& url);

} // namespace Vivoda::detail

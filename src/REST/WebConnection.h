// The synchronous HTTP(S) transport of the web-service client.
//
// Every operation blocks the calling thread until the exchange has ended. It returns the
// response body when the exchange ends with HTTP 200 and throws VivodaException for every
// failure and every other status (see the outcome table in WebConnection.cpp).
//
// Response modes and their wait limits:
//  - text (get, post, update, del, requestWithPayload, the file form of post): the limit is the
//    longest silence on the connection, not the length of the whole exchange (an answer that keeps
//    coming is bounded by the answer limit and by cancelTransfers); the extra time-out replaces
//    the time-out when not 0.
//  - binary (getBinary, getBinaryFullPath, binaryRequestWithPayload): the limit bounds the whole
//    exchange (timeLimits().binary, 120 s unless a test shortens it).
//  - streamed (downloadFile): no limit; the receiver gets the body in chunks of <= 8191 bytes.
//
// TLS peer and host verification are always on. Redirects are followed (not for file uploads)
// at most 5 times, only to https and only to the request's own host. Text and binary requests go
// through the proxy that the usual environment variables name; downloads go direct.
//
// Threading: one connection serves one thread at a time and takes no lock. mGlobalOptions and the
// time limits are meant to be set during start-up (or by a test) and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "REST/AnswerValueBudget.h"
#include "REST/DownloadCallback.h"
#include "REST/VivodaException.h"
#include "platform/http/http_options.h"

namespace platform::http
{
struct RequestMessage;
}

namespace Vivoda
{

namespace detail
{
using platform::http::RequestMessage;
}

// Wait limits of the transport. The defaults are the production values; tests shorten them.
struct TransportTimeLimits {
    // Initial time-out of a new connection: the longest silence a text request waits.
    std::chrono::milliseconds text{std::chrono::seconds(120)};
    // Limit of a whole binary request.
    std::chrono::milliseconds binary{std::chrono::seconds(120)};
};

class WebConnection
{
  public:
    WebConnection();
    explicit WebConnection(const std::string& host);
    virtual ~WebConnection();

    WebConnection(const WebConnection&) = default;
    WebConnection& operator=(const WebConnection&) = default;

    // Options every request consults after the connection's own ones; empty unless start-up or a
    // test fills it (for example with urdl::ssl::ca_file).
    static urdl::option_set mGlobalOptions;

    // Ends every transfer running at this moment, on any thread, with ECANCELED (within about
    // 100 ms); later transfers are not affected. Async-signal-safe: a SIGINT handler may call it.
    static void cancelTransfers() noexcept;

    static void setTimeLimits(const TransportTimeLimits& limits);
    static TransportTimeLimits timeLimits();

    std::string getHost() const { return mHost; }
    void setHost(const std::string& host) { mHost = host; }

    // Stays in force for every later request of this connection.
    virtual void setContentType(const std::string& contentType);
    // Replaces the connection's user-agent option; an empty text removes the header.
    void setAdditionalUserAgent(const std::string& userAgent);
    // Most bytes a text or binary answer may have; a longer answer, or one that declares a
    // longer length, is refused before it is read further (EFBIG, "answer larger than N bytes",
    // after an ERROR line). kDefaultAnswerLimit after construction.
    static constexpr std::uint64_t kDefaultAnswerLimit = 64ull << 20;
    void setAnswerLimit(std::uint64_t bytes) { mAnswerLimit = bytes; }
    std::uint64_t answerLimit() const { return mAnswerLimit; }
    // A text answer's readers make a tree node of every array, object and value in it, at up to
    // a few hundred bytes each: a text answer may hold one such value per kBytesPerAnswerValue
    // bytes of the answer limit, more is refused (EFBIG, after an ERROR line). Counted outside
    // strings: opening brackets and commas, plus one (AnswerValueBudget, from which the JSON
    // texts inside an answer draw too).
    static constexpr std::uint64_t kBytesPerAnswerValue = AnswerValueBudget::kBytesPerAnswerValue;
    std::uint64_t answerValueLimit() const { return mAnswerLimit / kBytesPerAnswerValue; }
    // When not 0, the wait limit of text requests in seconds; 0 restores the time-out.
    void setExtraTimeout(std::uint32_t seconds) { mExtraTimeout = seconds; }
    std::uint32_t getExtraTimeout() const { return mExtraTimeout; }

    std::string get(const std::string& path, const urdl::option_set& options);
    std::string get(const std::string& path);
    std::string post(const std::string& path, const std::string& body, const urdl::option_set& options);
    std::string post(const std::string& path, const std::string& body);
    std::string post(const std::string& path, const std::string& body, const std::string& contentType);
    // POST with the bytes of a regular file streamed as the body. Sets no header of its own, does
    // not follow redirects; a file that cannot be opened throws ENOSTR. `options` is not used.
    std::string post(const std::string& path, const std::filesystem::path& file,
                     const urdl::option_set& options);
    std::string upload(const std::filesystem::path& file, const std::string& path);
    std::string update(const std::string& path, const std::string& body, const urdl::option_set& options);
    std::string update(const std::string& path, const std::string& body);
    std::string update(const std::string& path, const std::string& body, const std::string& contentType);
    std::string del(const std::string& path, const urdl::option_set& options);
    std::string del(const std::string& path);
    // `method` (for example "SEARCH") on host+path with `payload` as the body.
    std::string requestWithPayload(const std::string& path, const std::string& payload,
                                   const std::string& contentType, const std::string& method);

    // Binary results: on success `buffer` holds the body (none for an empty body) and `size` its
    // length; on failure both are left as they were.
    void getBinary(const std::string& path, std::unique_ptr<std::uint8_t[]>& buffer, std::uint32_t& size);
    void getBinaryFullPath(const std::string& url, std::unique_ptr<std::uint8_t[]>& buffer,
                           std::uint32_t& size);
    void binaryRequestWithPayload(const std::string& path, std::unique_ptr<std::uint8_t[]>& buffer,
                                  std::uint32_t& size, const std::string& payload,
                                  const std::string& contentType, const std::string& method);

    // GET `url` and hand the body to `pCallback` chunk by chunk, then dataCompleted at its normal
    // end. Applies only mGlobalOptions and `options`. A status other than 200 throws (after the
    // receiver has been given the page). A null receiver is an assertion failure and throws EINVAL.
    static void downloadFile(const std::string& url, DownloadCallback* pCallback);
    static void downloadFile(const std::string& url, const urdl::option_set& options,
                             DownloadCallback* pCallback);

    // The plain concatenation a + b.
    static std::string combineURL(const std::string& a, const std::string& b) { return a + b; }

  private:
    void setDefaults();
    std::string textRequest(detail::RequestMessage& message, const std::string* uploadFile);
    void binaryRequest(detail::RequestMessage& message, std::unique_ptr<std::uint8_t[]>& buffer,
                       std::uint32_t& size);
    void setRequestOptions(detail::RequestMessage& message, const urdl::option_set& options,
                           const char* accept) const;
    VivodaException tooLarge(const detail::RequestMessage& message) const;

    std::chrono::milliseconds mTimeout;
    std::uint32_t mExtraTimeout = 0;
    std::uint64_t mAnswerLimit = kDefaultAnswerLimit;
    urdl::option_set mRequestOptions;
    std::string mHost;
    std::string mContentType = "application/json";
};

} // namespace Vivoda

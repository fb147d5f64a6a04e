// Outcome table (error code, exception text):
//   URL not an absolute http(s) URL, or method not a token    EINVAL "invalid url"
//   stream cannot be made (libcurl handle, upload file)         ENOSTR, empty
//   text mode: wait limit passed without a byte                 ETIMEDOUT, body so far (prefixed
//                                                               when a non-2xx header had come)
//   answer (or its declared length) over the answer limit       EFBIG, "answer larger than N bytes"
//   binary mode: whole limit passed                             ETIMEDOUT, empty
//   cancelTransfers() while the transfer ran                    ECANCELED, empty
//   OS error (refused, reset, ...)                              that errno, empty
//   any other transport error (TLS, name, malformed answer)     EPROTO, empty
//   text mode: no response header                               ETIMEDOUT, body
//   binary mode or download: no response header                 EPROTO, empty
//   text mode: status other than 200                            HTTP status, body; prefixed with
//                                                               "Vivoda: server complained: "
//                                                               outside 200..299
//   binary mode or download: status other than 200              HTTP status, empty
#include "REST/WebConnection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/debug.h"
#include "REST/AnswerValueBudget.h"
#include "REST/HttpTransfer.h"
#include "REST/UserAgent.h"

namespace Vivoda
{

namespace
{

namespace errc = boost::system::errc;

std::atomic<std::int64_t> s_textLimitMs{120000};
// Bumped by cancelTransfers (also from a signal handler); a transfer that sees it change ends.
std::atomic<unsigned> s_cancelGeneration{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

std::function<bool()> cancelQuestion()
{
    const unsigned started = s_cancelGeneration.load();
    return [started] { return s_cancelGeneration.load() != started; };
}

// A body gathered in fixed blocks and copied once into its final buffer at the end, each block
// released as soon as it is copied: growing one buffer would hold the old and the new one at
// once (three times the body at the last doubling), and the final copy would add a fourth.
class BodyBlocks
{
  public:
    void append(const std::uint8_t* bytes, std::size_t n)
    {
        while (n > 0) {
            if (mBlocks.empty() || mLastUsed == kBlockBytes) {
                mBlocks.emplace_back(new std::uint8_t[kBlockBytes]);
                mLastUsed = 0;
            }
            const std::size_t take = std::min(n, kBlockBytes - mLastUsed);
            std::memcpy(mBlocks.back().get() + mLastUsed, bytes, take);
            mLastUsed += take;
            mSize += take;
            bytes += take;
            n -= take;
        }
    }
    std::size_t size() const { return mSize; }
    // Copies the body to `out` (room for size() bytes) and empties this.
    void moveTo(std::uint8_t* out)
    {
        for (std::size_t i = 0; i < mBlocks.size(); ++i) {
            const std::size_t n = i + 1 == mBlocks.size() ? mLastUsed : kBlockBytes;
            std::memcpy(out, mBlocks[i].get(), n);
            out += n;
            mBlocks[i].reset();
        }
        mBlocks.clear();
        mSize = 0;
        mLastUsed = 0;
    }
    std::string takeText()
    {
        std::string text;
        text.reserve(mSize); // pages of a large reservation are taken only as they are written
        for (std::size_t i = 0; i < mBlocks.size(); ++i) {
            const std::size_t n = i + 1 == mBlocks.size() ? mLastUsed : kBlockBytes;
            text.append(reinterpret_cast<const char*>(mBlocks[i].get()), n);
            mBlocks[i].reset();
        }
        mBlocks.clear();
        mSize = 0;
        mLastUsed = 0;
        return text;
    }

  private:
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    std::vector<std::unique_ptr<std::uint8_t[]>> mBlocks;
    std::size_t mLastUsed = 0;
    std::size_t mSize = 0;
};

std::atomic<std::int64_t> s_binaryLimitMs{120000};

const char* const kComplaint = "Vivoda: server complained: ";

detail::RequestMessage makeRequest(const std::string& url, const std::string& method)
{
    auto message = detail::createRequest(url, method);
    if (!message)
        throw VivodaException(errc::invalid_argument, "invalid url");
    return std::move(*message);
}

// Applies one option set to a request: user agent, content type, body, trusted authorities.
void processOptions(detail::RequestMessage& message, const urdl::option_set& options)
{
    const auto userAgent = options.get_option<urdl::http::user_agent>();
    if (!userAgent.empty())
        message.setHeader("User-Agent", userAgent.value() + " " + getUserAgent());
    const auto contentType = options.get_option<urdl::http::request_content_type>();
    if (!contentType.empty())
        message.setHeader("Content-Type", contentType.value());
    // The body goes out as the exact bytes given, NUL and non-UTF-8 bytes included: cutting or
    // dropping it would send the server something the caller never wrote.
    const auto content = options.get_option<urdl::http::request_content>();
    if (!content.empty())
        message.body = content.value();
    const auto caFile = options.get_option<urdl::ssl::ca_file>();
    if (!caFile.empty())
        message.caFile = caFile.value();
}

bool isHttp200(const boost::system::error_code& ec)
{
    return ec.category() == urdl::http::error_category() && ec.value() == 200;
}

std::string logUrl(const std::string& url)
{
    return detail::maskUrlSecrets(url);
}

} // namespace

urdl::option_set WebConnection::mGlobalOptions;

void WebConnection::cancelTransfers() noexcept
{
    s_cancelGeneration.fetch_add(1);
}

void WebConnection::setTimeLimits(const TransportTimeLimits& limits)
{
    s_textLimitMs = limits.text.count();
    s_binaryLimitMs = limits.binary.count();
}

TransportTimeLimits WebConnection::timeLimits()
{
    TransportTimeLimits limits;
    limits.text = std::chrono::milliseconds(s_textLimitMs.load());
    limits.binary = std::chrono::milliseconds(s_binaryLimitMs.load());
    return limits;
}

WebConnection::WebConnection() : mTimeout(timeLimits().text)
{
    setDefaults();
}

WebConnection::WebConnection(const std::string& host) : mTimeout(timeLimits().text), mHost(host)
{
    setDefaults();
}

WebConnection::~WebConnection() = default;

void WebConnection::setDefaults()
{
    mTimeout = timeLimits().text;
    mExtraTimeout = 0;
    mRequestOptions.set_option(urdl::http::user_agent(getUserAgent()));
}

void WebConnection::setContentType(const std::string& contentType)
{
    mContentType = contentType;
    mRequestOptions.set_option(urdl::http::request_content_type(contentType));
}

void WebConnection::setAdditionalUserAgent(const std::string& userAgent)
{
    mRequestOptions.set_option(urdl::http::user_agent(userAgent));
}

void WebConnection::setRequestOptions(detail::RequestMessage& message, const urdl::option_set& options,
                                      const char* accept) const
{
    processOptions(message, mRequestOptions);
    processOptions(message, mGlobalOptions);
    processOptions(message, options);
    message.setHeader("Cache-Control", "no-cache");
    message.setHeader("Pragma", "no-cache");
    message.setHeader("Accept", accept ? accept : "*/*");
    message.setHeader("Connection", "close");
}

// The error of an answer refused for its size, with the line that says so.
VivodaException WebConnection::tooLarge(const detail::RequestMessage& message) const
{
    DBG_ERROR("Vivoda: answer of %s refused: larger than %llu bytes", logUrl(message.url).c_str(),
              static_cast<unsigned long long>(mAnswerLimit));
    return VivodaException(boost::system::errc::make_error_code(errc::file_too_large),
                           "answer larger than " + std::to_string(mAnswerLimit) + " bytes");
}

std::string WebConnection::textRequest(detail::RequestMessage& message, const std::string* uploadFile)
{
    BodyBlocks blocks;
    detail::TransferPlan plan;
    // The wait limit is the longest silence, not the length of the exchange: an answer that keeps
    // coming, however slowly, ends at the answer limit or on cancelTransfers.
    plan.silenceLimit =
        mExtraTimeout != 0 ? std::chrono::milliseconds(std::chrono::seconds(mExtraTimeout)) : mTimeout;
    plan.maxBodyBytes = mAnswerLimit;
    plan.sink = [&blocks](const std::uint8_t* bytes, std::size_t n) { blocks.append(bytes, n); };
    plan.cancelled = cancelQuestion();
    if (uploadFile) {
        plan.uploadFile = std::filesystem::path(*uploadFile);
        plan.followRedirects = false;
    }
    const detail::TransferResult result = detail::performTransfer(message, plan);
    std::string body = blocks.takeText();

    boost::system::error_code outcome;
    auto complain = [&] {
        if (result.status && (*result.status < 200 || *result.status > 299)) {
            body = kComplaint + body;
            DBG_ERROR("%s", body.c_str());
        }
    };
    if (result.timedOut) {
        outcome = result.error;
        complain();
    } else if (result.error == errc::file_too_large) {
        throw tooLarge(message);
    } else if (result.error) {
        outcome = result.error;
        body.clear();
    } else if (!result.status) {
        DBG_INFO("Vivoda: HTTP response header failure");
        outcome = boost::system::errc::make_error_code(errc::timed_out);
    } else {
        outcome = urdl::http::make_error_code(*result.status);
        complain();
    }
    if (isHttp200(outcome)) {
        AnswerValueBudget budget(mAnswerLimit, logUrl(message.url));
        if (!budget.draw(body))
            throw VivodaException(boost::system::errc::make_error_code(errc::file_too_large),
                                  budget.refuse());
    }
    if (isHttp200(outcome))
        return body;
    throw VivodaException(outcome, body);
}

void WebConnection::binaryRequest(detail::RequestMessage& message, std::unique_ptr<std::uint8_t[]>& buffer,
                                  std::uint32_t& size)
{
    BodyBlocks blocks;
    detail::TransferPlan plan;
    plan.totalLimit = timeLimits().binary;
    plan.maxBodyBytes = std::min<std::uint64_t>(mAnswerLimit, UINT32_MAX); // sizes travel as 32 bits
    plan.sink = [&blocks](const std::uint8_t* bytes, std::size_t n) { blocks.append(bytes, n); };
    plan.cancelled = cancelQuestion();
    const detail::TransferResult result = detail::performTransfer(message, plan);

    boost::system::error_code outcome;
    if (result.error == errc::file_too_large)
        throw tooLarge(message);
    if (result.error)
        outcome = result.error;
    else if (result.status)
        outcome = urdl::http::make_error_code(*result.status);
    else // an answer without a status line is no answer, whatever bytes came
        outcome = boost::system::errc::make_error_code(errc::protocol_error);
    if (!isHttp200(outcome))
        throw VivodaException(outcome, std::string());
    if (blocks.size() == 0) {
        buffer.reset();
        size = 0;
        return;
    }
    size = static_cast<std::uint32_t>(blocks.size());
    // Not value-initialised: its pages are taken only as the blocks are copied in.
    buffer.reset(new std::uint8_t[blocks.size()]);
    blocks.moveTo(buffer.get());
}

std::string WebConnection::get(const std::string& path, const urdl::option_set& options)
{
    const std::string url = combineURL(mHost, path);
    DBG_DEBUG("Vivoda: GET using URL %s", logUrl(url).c_str());
    auto message = makeRequest(url, "GET");
    setRequestOptions(message, options, "application/json");
    return textRequest(message, nullptr);
}

std::string WebConnection::get(const std::string& path)
{
    return get(path, urdl::option_set());
}

std::string WebConnection::post(const std::string& path, const std::string& body,
                                const urdl::option_set& options)
{
    const std::string url = combineURL(mHost, path);
    DBG_INFO("Vivoda: POST using URL %s", logUrl(url).c_str());
    auto message = makeRequest(url, "POST");
    urdl::option_set withBody = options;
    withBody.set_option(urdl::http::request_content(body));
    setRequestOptions(message, withBody, nullptr);
    return textRequest(message, nullptr);
}

std::string WebConnection::post(const std::string& path, const std::string& body)
{
    return post(path, body, urdl::option_set());
}

std::string WebConnection::post(const std::string& path, const std::string& body,
                                const std::string& contentType)
{
    setContentType(contentType);
    return post(path, body, urdl::option_set());
}

std::string WebConnection::post(const std::string& path, const std::filesystem::path& file,
                                const urdl::option_set&)
{
    const std::string url = combineURL(mHost, path);
    DBG_INFO("Vivoda: POST file %s using URL %s", file.c_str(), logUrl(url).c_str());
    auto message = makeRequest(url, "POST");
    // The trusted authorities still apply to an upload; no header is set.
    const auto caFile = mGlobalOptions.get_option<urdl::ssl::ca_file>();
    if (!caFile.empty())
        message.caFile = caFile.value();
    const std::string filePath = file.string();
    return textRequest(message, &filePath);
}

std::string WebConnection::upload(const std::filesystem::path& file, const std::string& path)
{
    return post(path, file, urdl::option_set());
}

std::string WebConnection::update(const std::string& path, const std::string& body,
                                  const urdl::option_set& options)
{
    const std::string url = combineURL(mHost, path);
    DBG_DEBUG("Vivoda: UPDATE using URL %s", logUrl(url).c_str());
    auto message = makeRequest(url, "PUT");
    urdl::option_set withBody = options;
    withBody.set_option(urdl::http::request_content(body));
    setRequestOptions(message, withBody, nullptr);
    return textRequest(message, nullptr);
}

std::string WebConnection::update(const std::string& path, const std::string& body)
{
    return update(path, body, urdl::option_set());
}

std::string WebConnection::update(const std::string& path, const std::string& body,
                                  const std::string& contentType)
{
    setContentType(contentType);
    return update(path, body, urdl::option_set());
}

std::string WebConnection::del(const std::string& path, const urdl::option_set& options)
{
    const std::string url = combineURL(mHost, path);
    DBG_DEBUG("Vivoda: DELETE using URL %s", logUrl(url).c_str());
    auto message = makeRequest(url, "DELETE");
    setRequestOptions(message, options, nullptr);
    return textRequest(message, nullptr);
}

std::string WebConnection::del(const std::string& path)
{
    return del(path, urdl::option_set());
}

std::string WebConnection::requestWithPayload(const std::string& path, const std::string& payload,
                                              const std::string& contentType, const std::string& method)
{
    setContentType(contentType);
    const std::string url = combineURL(mHost, path);
    DBG_DEBUG("Vivoda: %s with payload using URL %s", method.c_str(), logUrl(url).c_str());
    auto message = makeRequest(url, method);
    urdl::option_set options;
    options.set_option(urdl::http::request_content(payload));
    setRequestOptions(message, options, nullptr);
    return textRequest(message, nullptr);
}

void WebConnection::getBinary(const std::string& path, std::unique_ptr<std::uint8_t[]>& buffer,
                              std::uint32_t& size)
{
    getBinaryFullPath(combineURL(mHost, path), buffer, size);
}

void WebConnection::getBinaryFullPath(const std::string& url, std::unique_ptr<std::uint8_t[]>& buffer,
                                      std::uint32_t& size)
{
    DBG_DEBUG("Vivoda: GET using URL %s", logUrl(url).c_str());
    auto message = makeRequest(url, "GET");
    setRequestOptions(message, urdl::option_set(), nullptr);
    binaryRequest(message, buffer, size);
}

void WebConnection::binaryRequestWithPayload(const std::string& path, std::unique_ptr<std::uint8_t[]>& buffer,
                                             std::uint32_t& size, const std::string& payload,
                                             const std::string& contentType, const std::string& method)
{
    setContentType(contentType);
    const std::string url = combineURL(mHost, path);
    DBG_DEBUG("Vivoda binary: %s with payload using URL %s", method.c_str(), logUrl(url).c_str());
    auto message = makeRequest(url, method);
    urdl::option_set options;
    options.set_option(urdl::http::request_content(payload));
    setRequestOptions(message, options, nullptr);
    binaryRequest(message, buffer, size);
}

void WebConnection::downloadFile(const std::string& url, DownloadCallback* pCallback)
{
    downloadFile(url, urdl::option_set(), pCallback);
}

void WebConnection::downloadFile(const std::string& url, const urdl::option_set& options,
                                 DownloadCallback* pCallback)
{
    VERMILA_ASSERT(pCallback);
    if (!pCallback) // nothing is fetched without a receiver to hand it to
        throw VivodaException(errc::invalid_argument, std::string());
    auto message = makeRequest(url, "GET");
    processOptions(message, mGlobalOptions);
    processOptions(message, options);

    detail::TransferPlan plan;
    plan.useProxy = false;
    plan.sink = [pCallback](const std::uint8_t* bytes, std::size_t n) {
        pCallback->dataReceived(bytes, static_cast<std::uint32_t>(n));
    };
    plan.cancelled = cancelQuestion();
    const detail::TransferResult result = detail::performTransfer(message, plan);
    if (result.completed)
        pCallback->dataCompleted();

    boost::system::error_code outcome;
    if (result.error)
        outcome = result.error;
    else if (result.status)
        outcome = urdl::http::make_error_code(*result.status);
    else
        outcome = boost::system::errc::make_error_code(errc::protocol_error);
    if (!isHttp200(outcome))
        throw VivodaException(outcome, std::string());
}

} // namespace Vivoda

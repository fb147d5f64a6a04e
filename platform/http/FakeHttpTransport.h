// An HTTP transport for tests: no network. Each exchange is answered by the test's handler
// (status, header lines, body, and a transport failure or time-out at the end of the body); the
// plan is honoured as the real transport honours it: declared length, body cap (EFBIG), chunks
// of at most kChunkSize, the cancel question between chunks, exceptions from the sink. Redirects
// are not followed: a 3xx answer is the final answer. Install it with setTransport.
//
// Threading: perform() may run on several threads at once; the request record is locked.
#pragma once

#include "platform/http/HttpTransport.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <mutex>

namespace platform::http
{

class FakeHttpTransport : public HttpTransport
{
  public:
    struct Answer {
        // None: the exchange fails before any response header (with `error`).
        std::optional<int> status = 200;
        // Header lines after the status line, each ending in "\r\n".
        std::string headerLines;
        std::string body;
        // Failure after the body (or, without a status, instead of the answer).
        boost::system::error_code error;
        bool timedOut = false;
    };

    // Answers every request; the default answers 200 with an empty body.
    std::function<Answer(const RequestMessage&, const TransferPlan&)> handler;

    std::vector<RequestMessage> requests() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mRequests;
    }

    TransferResult perform(const RequestMessage& request, const TransferPlan& plan) override
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mRequests.push_back(request);
        }
        const Answer answer = handler ? handler(request, plan) : Answer{};
        TransferResult result;
        if (!answer.status) {
            result.error =
                answer.error ? answer.error
                             : boost::system::errc::make_error_code(boost::system::errc::connection_refused);
            result.timedOut = answer.timedOut;
            return result;
        }
        result.status = *answer.status;
        result.header =
            "HTTP/1.1 " + std::to_string(*answer.status) + " Fake\r\n" + answer.headerLines + "\r\n";
        if (const auto length = contentLength(result.header)) {
            if (*length > plan.maxBodyBytes) {
                result.error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
                return result;
            }
            if (plan.declaredLength)
                plan.declaredLength(*length);
        }
        for (std::size_t at = 0; at < answer.body.size(); at += kChunkSize) {
            if (plan.cancelled && plan.cancelled()) {
                result.cancelled = true;
                result.error = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
                return result;
            }
            const std::size_t n = std::min(kChunkSize, answer.body.size() - at);
            if (at + n > plan.maxBodyBytes) {
                result.error = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
                return result;
            }
            if (plan.sink)
                plan.sink(reinterpret_cast<const std::uint8_t*>(answer.body.data() + at), n);
        }
        result.error = answer.error;
        result.timedOut = answer.timedOut;
        if (answer.timedOut && !result.error)
            result.error = boost::system::errc::make_error_code(boost::system::errc::timed_out);
        result.completed = !result.error;
        return result;
    }

  private:
    mutable std::mutex mLock;
    std::vector<RequestMessage> mRequests; // guarded by mLock
};

} // namespace platform::http

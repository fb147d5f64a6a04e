// Receiver interface of streamed downloads (WebConnection::downloadFile).
#pragma once

#include <cstdint>
#include <string>

namespace Vivoda
{

// The transport calls only dataReceived (once per chunk of at most 8191 bytes) and dataCompleted
// (once, when the body reached its normal end), both on the thread that runs the download. An
// exception thrown by a receiver aborts the transfer and reaches the caller of downloadFile.
class DownloadCallback
{
  public:
    DownloadCallback() = default;
    DownloadCallback(const DownloadCallback&) = default;
    // Assignment copies nothing (there is nothing to copy).
    DownloadCallback& operator=(const DownloadCallback&) { return *this; }
    virtual ~DownloadCallback();

    virtual void setContentLength(std::uint32_t length);
    // Default: setContentLength(Util::parseContentLength(header)).
    virtual void headersReceived(const std::string& header);
    virtual void dataReceived(const std::uint8_t* bytes, std::uint32_t length);
    virtual void dataCompleted();
};

namespace Util
{

// The value of the first "Content-Length:" line (name compared without regard to case) of a raw
// response header: lines end at "\n"; the number is read after the first ": " of that line
// (leading white space skipped, an optional sign, decimal digits up to the first other
// character). 0 when there is no such line, no ": " in it, no digit, or a value outside the
// signed 32-bit range. Independent of the process locale; never throws.
std::int32_t parseContentLength(const std::string& header) noexcept;

} // namespace Util

} // namespace Vivoda

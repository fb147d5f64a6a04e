// Fetches one URL into a text.
#pragma once

#include <cstdint>
#include <string>

#include "REST/DownloadCallback.h"

namespace Vivoda
{

class StringDownloader : public DownloadCallback
{
  public:
    explicit StringDownloader(const std::string& url) : mUrl(url) {}
    ~StringDownloader() override;

    // One GET on the calling thread, no time-out. Returns the whole body of a 200 answer; throws
    // VivodaException when the request cannot be made, the transfer fails or the status is not
    // 200 (an empty text is thus always a real, empty answer), and EFBIG for a body over 64 MiB.
    std::string download();

    void dataReceived(const std::uint8_t* bytes, std::uint32_t length) override;
    void dataCompleted() override;

  private:
    std::string mUrl;
    std::string mBuffer;
    bool mCompleted = false;
};

} // namespace Vivoda

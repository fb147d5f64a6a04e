// Fetches one URL into a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "REST/DownloadCallback.h"

namespace Vivoda
{

// The body is written to a temporary file beside the target and renamed over the target only
// when the transfer ended normally with HTTP 200: an error page or a broken transfer never
// replaces a good file, and a crash never leaves half a file under the target's name. A 200
// answer with an empty body opens no file and leaves an existing target as it was.
//
// A body larger than maxBytes() ends the transfer; like every failure (and a transfer ended by
// WebConnection::cancelTransfers, the Ctrl+C path) it leaves no ".part" file behind.
//
// Threading: the receiver is called on the thread that runs download(); no lock is taken. The
// limit provider may be replaced and called from any thread.
class FileDownloader : public DownloadCallback
{
  public:
    // Largest download unless the settings say otherwise ("Downloads.maxFileSize", bytes).
    static constexpr std::uint64_t kDefaultMaxBytes = 1ull << 30;
    // Returns the configured limit, or nothing when the key is absent. Library start-up installs
    // one that reads the settings; an empty function removes it.
    using SizeLimitProvider = std::function<std::optional<std::uint64_t>()>;
    static void setMaxBytesProvider(SizeLimitProvider provider);
    // The configured limit, else kDefaultMaxBytes.
    static std::uint64_t maxBytes();

    FileDownloader(const std::string& url, const std::filesystem::path& target);
    FileDownloader(const FileDownloader& other);
    // Takes over URL, target and both flags; drops (and removes) its own unfinished output.
    FileDownloader& operator=(const FileDownloader& other);
    ~FileDownloader() override;

    std::string getUrl() const { return mUrl; }

    // Blocks for the whole transfer (no time-out). True when the body reached its normal end with
    // HTTP 200 and is in place under the target (or was empty); false for every transfer failure,
    // a status other than 200, and a target that cannot be written. Exceptions other than the
    // transport's pass through.
    bool download();

    void dataReceived(const std::uint8_t* bytes, std::uint32_t length) override;
    void dataCompleted() override;

  private:
    struct Output;
    void discardOutput();

    std::string mUrl;
    std::filesystem::path mTarget;
    std::unique_ptr<Output> mOutput;
    std::uint64_t mReceived = 0;
    std::uint64_t mLimit = kDefaultMaxBytes;
    bool mCompleted = false;
    bool mOpenFailed = false;
    bool mWriteFailed = false;
};

} // namespace Vivoda

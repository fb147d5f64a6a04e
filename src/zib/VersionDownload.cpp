// The version check wired to the web client; kept apart from ProgramInfo.cpp because it needs
// the REST library.
#include "zib/ProgramInfo.h"

#include "REST/StringDownloader.h"

// Plain HTTP: the text is only ever parsed as three numbers and compared, never run or stored.
const char* const kPublishedVersionUrl = "http://download.tuvaro.com/tuvaro/zib.txt";

namespace
{

class StringDownloaderSource : public VersionTextSource
{
  public:
    explicit StringDownloaderSource(const std::string& url) : mDownloader(url) {}
    std::string download() override { return mDownloader.download(); }

  private:
    Vivoda::StringDownloader mDownloader;
};

} // namespace

bool check_version(std::string& text)
{
    StringDownloaderSource source(kPublishedVersionUrl);
    return check_version(text, source);
}

#include "REST/StringDownloader.h"

#include "REST/WebConnection.h"

namespace Vivoda
{

namespace
{

// A text answer larger than this is no version text or note but a misbehaving server.
constexpr std::size_t kMaxTextBytes = 64u * 1024 * 1024;

} // namespace

StringDownloader::~StringDownloader() = default;

std::string StringDownloader::download()
{
    mBuffer.clear();
    mCompleted = false;
    WebConnection::downloadFile(mUrl, this);
    return mBuffer;
}

void StringDownloader::dataReceived(const std::uint8_t* bytes, std::uint32_t length)
{
    if (mBuffer.size() + length > kMaxTextBytes)
        throw VivodaException(boost::system::errc::file_too_large, std::string());
    mBuffer.append(reinterpret_cast<const char*>(bytes), length);
}

void StringDownloader::dataCompleted()
{
    mCompleted = true;
}

} // namespace Vivoda

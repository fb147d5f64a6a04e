#include "REST/StringDownloader.h"

#include "REST/WebConnection.h"

namespace Vivoda {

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
    mBuffer.append(reinterpret_cast<const char*>(bytes), length);
}

void StringDownloader::dataCompleted()
{
    mCompleted = true;
}

} // namespace Vivoda

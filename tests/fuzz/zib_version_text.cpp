// The published version text as the version check reads it after downloading: any bytes. The
// check answers true or false; a text that is no version is no newer version.
#include "zib/ProgramInfo.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace
{

class FixedText : public VersionTextSource
{
  public:
    explicit FixedText(std::string text) : mText(std::move(text)) {}
    std::string download() override { return mText; }

  private:
    std::string mText;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FixedText source(std::string(reinterpret_cast<const char*>(data), size));
    std::string text;
    check_version(text, source);
    try {
        parseVersion(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

// The web transport's exception: an error code and a text.
//
// HTTP outcomes carry the status number in urdl::http::error_category() (name "HTTP"); transport
// failures carry a POSIX condition in boost::system::generic_category(). Compare the latter by
// condition (boost::system::errc::timed_out, ...), never by number.
//
// Deliberately not derived from std::exception: a handler for standard exceptions does not catch
// it, and callers rely on that.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace Vivoda
{

class VivodaException
{
  public:
    // Error code = `condition` in the generic category.
    VivodaException(boost::system::errc::errc_t condition, std::string text);
    VivodaException(boost::system::error_code code, std::string text);
    VivodaException(const VivodaException&) = default;
    VivodaException& operator=(const VivodaException&) = default;
    virtual ~VivodaException();

    // The error code.
    boost::system::error_code what() const noexcept { return mErrorCode; }
    // A copy of the text: for HTTP failures of text requests the response body, else empty.
    std::string output() const { return mText; }
    // The category's message for the error code (a reason phrase, or the errno's text).
    std::string message() const { return mErrorCode.message(); }

  private:
    boost::system::error_code mErrorCode;
    std::string mText;
};

} // namespace Vivoda

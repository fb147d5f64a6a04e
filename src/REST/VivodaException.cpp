/*
 * Builds the exception either from a POSIX condition, made into a generic-category error code, or
 * from a ready error code; the text is moved in.
 */
#include "REST/VivodaException.h"

namespace Vivoda
{

VivodaException::VivodaException(boost::system::errc::errc_t condition, std::string text)
    : mErrorCode(boost::system::errc::make_error_code(condition)), mText(std::move(text))
{
}

VivodaException::VivodaException(boost::system::error_code code, std::string text)
    : mErrorCode(code), mText(std::move(text))
{
}

VivodaException::~VivodaException() = default;

} // namespace Vivoda

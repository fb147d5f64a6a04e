/*
 * Keeps each exception's message for what() and gives the assertion marker its empty body.
 */
#include "Common/Exceptions.h"

#include <utility>

VermilaException::VermilaException(std::string message) : mMessage(std::move(message)) {}

VermilaException::~VermilaException() = default;

const char* VermilaException::what() const noexcept
{
    return mMessage.c_str();
}

void analyzer_assert_noret() {}

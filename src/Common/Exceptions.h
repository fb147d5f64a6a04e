// The library's exception classes and the three assertion forms.
//
// Assertion forms (all log at ERROR through the debug log with the call site's file and line):
//   VERMILA_ASSERT(expr)            logs "Assert failed: <file>(<line>) '<expr>'" and goes on;
//   VERMILA_ASSERT_MSG(expr, msg)   logs "Assert failed: <file>(<line>) '<expr>': <msg>", goes on;
//   VERMILA_ASSERT_THROW(expr)      logs like the first, then throws AssertException whose
//                                   message is the same text with macros inside <expr> expanded
//                                   ('result == KERN_SUCCESS' reads 'result == 0').
// The logged expression is the source text exactly; it is passed as an argument, never as part
// of the format, so a '%' inside it prints as itself.
#pragma once

#include "Common/debug.h"

#include <exception>
#include <string>
#include <utility>

class VermilaException : public std::exception
{
  public:
    explicit VermilaException(std::string message);
    VermilaException(const VermilaException& other) = default;
    VermilaException& operator=(const VermilaException& other) = default;
    ~VermilaException() override;

    const char* what() const noexcept override;

    // Carried along by copies; 0 from the message constructor, nothing else sets it.
    int code() const { return mCode; }

  private:
    std::string mMessage;
    int mCode = 0;
};

class AssertException : public VermilaException
{
  public:
    explicit AssertException(std::string message) : VermilaException(std::move(message)) {}
};

// A device operation that cannot go on.
class DeviceException : public VermilaException
{
  public:
    explicit DeviceException(std::string message) : VermilaException(std::move(message)) {}
};

// An unusable device mapping or firmware image.
class FatalError : public VermilaException
{
  public:
    explicit FatalError(std::string message) : VermilaException(std::move(message)) {}
};

// Marker called after every logging assertion; does nothing at run time.
void analyzer_assert_noret();

// The communication layer logs an unconditional error as a failed check of FALSE.
#ifndef FALSE
#define FALSE 0
#endif

#define VERMILA_STRINGIZE_RAW(x) #x
#define VERMILA_STRINGIZE(x) VERMILA_STRINGIZE_RAW(x)

#define VERMILA_ASSERT(expr)                                                                                 \
    do {                                                                                                     \
        if (!(expr))                                                                                         \
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Assert failed: %s(%d) '%s'", __FILE__,        \
                         __LINE__, #expr);                                                                   \
        analyzer_assert_noret();                                                                             \
    } while (0)

#define VERMILA_ASSERT_MSG(expr, msg)                                                                        \
    do {                                                                                                     \
        if (!(expr))                                                                                         \
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Assert failed: %s(%d) '%s': %s", __FILE__,    \
                         __LINE__, #expr, static_cast<const char*>(msg));                                    \
        analyzer_assert_noret();                                                                             \
    } while (0)

#define VERMILA_ASSERT_THROW(expr)                                                                           \
    do {                                                                                                     \
        if (!(expr)) {                                                                                       \
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Assert failed: %s(%d) '%s'", __FILE__,        \
                         __LINE__, #expr);                                                                   \
            throw AssertException("Assert failed: " __FILE__                                                 \
                                  "(" VERMILA_STRINGIZE(__LINE__) ") '" VERMILA_STRINGIZE(expr) "'");        \
        }                                                                                                    \
    } while (0)

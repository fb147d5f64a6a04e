// The evaluator's exceptions. Every failure of parsing or evaluation is one of these classes,
// told apart by GetType(). None derives from another (a DivideByZeroException is no
// MathException), and what() is std::exception's own: hosts read the type code and the value.
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <utility>

namespace Formix
{

class Exception : public std::exception
{
  public:
    // Start and end hold all bits set until the parser or a node sets them.
    static constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

    Exception() = default;

    int GetType() const noexcept { return type; }
    // What the failure concerns: a variable or function name, a function's registered name, or
    // the operation that refused a null pointer. Empty for the classes that carry none.
    const std::string& GetValue() const noexcept { return value; }
    // Character indexes into the text given to Expression::Parse, both inclusive.
    void SetStart(std::size_t position) noexcept { start = position; }
    void SetEnd(std::size_t position) noexcept { end = position; }
    std::size_t GetStart() const noexcept { return start; }
    std::size_t GetEnd() const noexcept { return end; }

  protected:
    explicit Exception(int typeCode, std::string valueText = std::string())
        : type(typeCode), value(std::move(valueText))
    {
    }

  private:
    int type = 1;
    std::string value;
    std::size_t start = kNoPosition;
    std::size_t end = kNoPosition;
};

#define FORMIX_EXCEPTION_WITH_VALUE(Name, Code)                                                              \
    class Name : public Exception                                                                            \
    {                                                                                                        \
      public:                                                                                                \
        static constexpr int kType = Code;                                                                   \
        explicit Name(std::string valueText) : Exception(Code, std::move(valueText)) {}                      \
    }
#define FORMIX_EXCEPTION(Name, Code)                                                                         \
    class Name : public Exception                                                                            \
    {                                                                                                        \
      public:                                                                                                \
        static constexpr int kType = Code;                                                                   \
        Name() : Exception(Code) {}                                                                          \
    }

FORMIX_EXCEPTION_WITH_VALUE(NotFoundException, 2);
FORMIX_EXCEPTION_WITH_VALUE(AlreadyExistsException, 3);
FORMIX_EXCEPTION_WITH_VALUE(NullPointerException, 4);
FORMIX_EXCEPTION_WITH_VALUE(MathException, 5);
FORMIX_EXCEPTION(DivideByZeroException, 6);
FORMIX_EXCEPTION(NoValueListException, 7);
FORMIX_EXCEPTION(NoFunctionListException, 8);
FORMIX_EXCEPTION(AbortException, 9);
FORMIX_EXCEPTION(EmptyExpressionException, 10);
FORMIX_EXCEPTION(UnknownTokenException, 11);
FORMIX_EXCEPTION_WITH_VALUE(InvalidArgumentCountException, 12);
FORMIX_EXCEPTION_WITH_VALUE(ConstantAssignException, 13);
FORMIX_EXCEPTION_WITH_VALUE(ConstantReferenceException, 14);
FORMIX_EXCEPTION(SyntaxException, 15);
FORMIX_EXCEPTION(UnmatchedParenthesisException, 16);

#undef FORMIX_EXCEPTION_WITH_VALUE
#undef FORMIX_EXCEPTION

// Sets the stretch of text that an exception concerns and throws it.
template <class E> [[noreturn]] void ThrowAt(E exception, std::size_t start, std::size_t end)
{
    exception.SetStart(start);
    exception.SetEnd(end);
    throw exception;
}

} // namespace Formix

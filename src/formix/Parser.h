// Tokenizer and parser. Parse cuts the whole text into tokens, then ParseRegion parses a token
// range by finding the operator that binds loosest in it, making that operator's node and letting
// the node parse its operand ranges, which call ParseRegion again. A run of infix operators of
// one level ("a-b+c", "a*b/c", "a^b^c") becomes one node whose operands are parsed one after
// the other, so a long flat text does not nest.
//
// Binding, loosest first: ";" sequences; "=" (right-associative); infix "+" "-"; "*" "/"; a
// leading sign (applies to all that follows it in its range, so -2^2 is -4); "^" (LEFT-
// associative: 2^3^2 is 64); parentheses, calls, names and numbers. Numbers have no sign and
// no exponent ("1e5" is 1 followed by the name e5). Comments run from "#" to the line end.
#pragma once

#include "formix/Node.h"
#include <cstddef>

#include <memory>
#include <string>
#include <vector>

namespace Formix
{

class Expression;

class Token
{
  public:
    enum TokenType : int {
        OpenParenthesis = 1,  // (
        CloseParenthesis = 2, // )
        Assign = 3,           // =
        Plus = 4,             // +
        Minus = 5,            // -
        Multiply = 6,         // *
        Divide = 7,           // /
        Power = 8,            // ^
        Reference = 9,        // &
        Comma = 10,           // ,
        Semicolon = 11,       // ;
        Identifier = 12,
        Number = 13,
    };

    Token(TokenType type, std::size_t start, std::size_t end) : type(type), start(start), end(end) {}
    Token(std::string identifier, std::size_t start, std::size_t end)
        : type(Identifier), identifier(std::move(identifier)), start(start), end(end)
    {
    }
    Token(double value, std::size_t start, std::size_t end)
        : type(Number), value(value), start(start), end(end)
    {
    }

    TokenType GetType() const noexcept { return type; }
    // The name of an identifier token; empty for every other kind.
    const std::string& GetIdentifier() const noexcept { return identifier; }
    double GetValue() const noexcept { return value; }
    // Character indexes of the first and the last character (inclusive).
    std::size_t GetStart() const noexcept { return start; }
    std::size_t GetEnd() const noexcept { return end; }

  private:
    TokenType type;
    std::string identifier;
    double value = 0;
    std::size_t start;
    std::size_t end;
};

class Parser
{
  public:
    // Nesting of ParseRegion (one level per parenthesis, call, sign, assignment and run of infix
    // operators of one level) beyond which a text is refused with SyntaxException. Expressions come from
    // device descriptors; this keeps a hostile text from exhausting the stack in parsing, evaluation and
    // destruction: the deepest accepted text fits a 512 KiB thread stack even in sanitizer builds.
    static constexpr std::size_t kMaxDepth = 100;

    // A null expression throws NullPointerException "Parser::Parser".
    explicit Parser(Expression* expression);

    // The root node of the text's tree.
    std::unique_ptr<Node> Parse(const std::string& text);
    void BuildTokens(const std::string& text);
    // Token indexes, both inclusive.
    std::unique_ptr<Node> ParseRegion(std::size_t first, std::size_t last);
    // An index at or beyond the number of tokens throws NotFoundException "Parser::operator[]".
    const Token& operator[](std::size_t index) const;
    std::size_t TokenCount() const noexcept { return tokens.size(); }
    Expression* GetExpression() const noexcept { return expression; }

  private:
    std::unique_ptr<Node> BuildRegion(std::size_t first, std::size_t last);

    Expression* expression;
    std::vector<Token> tokens;
    std::size_t depth = 0;
};

// The number conversion of number tokens, independent of the locale: optional leading blanks,
// an optional sign, digits, optionally "." and digits; no exponent. Accumulates in long double
// and rounds to double once at the end.
double formix_atof(const char* text);

} // namespace Formix

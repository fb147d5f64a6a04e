/*
 * Turns formula text into a node tree in two passes. BuildTokens scans the whole text once into
 * the token vector, skipping blanks and "#" comments. ParseRegion then takes a token range, counts
 * its nesting and hands it to BuildRegion, which picks the loosest-binding operator at parenthesis
 * depth 0 and makes the matching node. That node's Parse calls ParseRegion again for its operand
 * ranges, so the token vector and the depth counter are shared by the whole recursion. Tokens must
 * exist before any region is parsed; Parse does both steps in that order.
 */
#include "formix/Parser.h"

#include "formix/Exception.h"
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/Node.h"

#include <optional>

namespace Formix
{

namespace
{

// The parser's own character classes: ASCII only, whatever the process locale says. Bytes of
// 128 and above are no letters.
bool formix_isdigit(char c)
{
    return c >= '0' && c <= '9';
}

bool formix_isalpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool formix_isalnum(char c)
{
    return formix_isdigit(c) || formix_isalpha(c);
}

// Blank, tab, carriage return, line feed; not vertical tab or form feed.
bool formix_isspace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c)
{
    return c == '_' || formix_isalnum(c);
}

// Any character not listed gives nullopt, which sends the scanner on to comments, numbers, names,
// blanks or the unknown-token error.
std::optional<Token::TokenType> operatorToken(char c)
{
    switch (c) {
    case '(':
        return Token::OpenParenthesis;
    case ')':
        return Token::CloseParenthesis;
    case '=':
        return Token::Assign;
    case '+':
        return Token::Plus;
    case '-':
        return Token::Minus;
    case '*':
        return Token::Multiply;
    case '/':
        return Token::Divide;
    case '^':
        return Token::Power;
    case '&':
        return Token::Reference;
    case ',':
        return Token::Comma;
    case ';':
        return Token::Semicolon;
    default:
        return std::nullopt;
    }
}

// A "+" or "-" directly after one of these kinds is read as a sign, not as an infix operator.
bool isOperator(Token::TokenType type)
{
    return type == Token::Assign || type == Token::Plus || type == Token::Minus || type == Token::Multiply ||
           type == Token::Divide || type == Token::Power;
}

// Keeps the nesting of ParseRegion counted while a region is parsed.
class DepthGuard
{
  public:
    // The destructor restores the count even when a throw unwinds through ParseRegion, so a failed
    // parse leaves depth where it was.
    explicit DepthGuard(std::size_t& depth) : depth(depth) { ++depth; }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    std::size_t& depth;
};

} // namespace

double formix_atof(const char* text)
{
    while (formix_isspace(*text))
        ++text;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    } else if (*text == '+') {
        ++text;
    }
    long double value = 0;
    // Fraction digits keep adding to the same integer while the divisor grows, and one division
    // follows: "12.5" gives value 125 and divisor 10, so 12.5. "3." keeps divisor 1, and a lone
    // "." gives 0.
    for (; formix_isdigit(*text); ++text)
        value = value * 10 + (*text - '0');
    if (*text == '.') {
        ++text;
        long double divisor = 1;
        for (; formix_isdigit(*text); ++text) {
            value = value * 10 + (*text - '0');
            divisor *= 10;
        }
        value /= divisor;
    }
    if (negative)
        value = -value;
    return static_cast<double>(value);
}

Parser::Parser(Expression* owner) : expression(owner)
{
    if (!owner)
        throw NullPointerException("Parser::Parser");
}

const Token& Parser::operator[](std::size_t index) const
{
    if (index >= tokens.size())
        throw NotFoundException("Parser::operator[]");
    return tokens[index];
}

std::unique_ptr<Node> Parser::Parse(const std::string& text)
{
    // Text made only of blanks or comments yields no tokens and throws here, just as empty text
    // throws inside BuildTokens.
    BuildTokens(text);
    if (tokens.empty())
        throw EmptyExpressionException();
    return ParseRegion(0, tokens.size() - 1);
}

void Parser::BuildTokens(const std::string& text)
{
    tokens.clear();
    if (text.empty())
        throw EmptyExpressionException();
    const std::size_t size = text.size();
    // The position after the last character reads as a zero byte: no digit, letter, "_" or ".".
    auto at = [&](std::size_t i) { return i < size ? text[i] : '\0'; };
    // Set by "#" and cleared only by a CR or LF. While it is set, operator characters produce no
    // token and every other character is skipped.
    bool comment = false;
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            comment = false;
            ++i;
        } else if (c == '#') {
            comment = true;
            ++i;
        } else if (auto type = operatorToken(c)) {
            if (!comment)
                tokens.emplace_back(*type, i, i);
            ++i;
        } else if (comment) {
            ++i;
        } else if (c == '.' || formix_isdigit(c)) {
            const std::size_t start = i;
            while (formix_isdigit(at(i)))
                ++i;
            if (at(i) == '.') {
                ++i;
                while (formix_isdigit(at(i)))
                    ++i;
            }
            const std::string digits = text.substr(start, i - start);
            // The token's end is the inclusive index of its last character, hence i - 1.
            tokens.emplace_back(formix_atof(digits.c_str()), start, i - 1);
        } else if (c == '_' || formix_isalpha(c)) {
            // A "." continues a name only when a letter or "_" follows it: "a.b.c" is one name,
            // "a.5" is the name "a" and the number 0.5.
            const std::size_t start = i;
            for (;;) {
                while (isNameChar(at(i)))
                    ++i;
                if (at(i) == '.' && (at(i + 1) == '_' || formix_isalpha(at(i + 1)))) {
                    ++i;
                    continue;
                }
                break;
            }
            tokens.emplace_back(text.substr(start, i - start), start, i - 1);
        } else if (formix_isspace(c)) {
            ++i;
        } else {
            // Any other character, including every byte of 128 and above, ends the scan with its
            // own position.
            ThrowAt(UnknownTokenException(), i, i);
        }
    }
}

std::unique_ptr<Node> Parser::ParseRegion(std::size_t first, std::size_t last)
{
    // An empty range, such as the right side of "a=", throws without a position.
    if (first > last)
        throw SyntaxException();
    DepthGuard guard(depth);
    if (last >= tokens.size())
        throw NotFoundException("Parser::operator[]");
    // The guard has already counted this level, so the refusal happens at depth 101, with the
    // error spanning the whole range.
    if (depth > kMaxDepth)
        ThrowAt(SyntaxException(), tokens[first].GetStart(), tokens[last].GetEnd());
    return BuildRegion(first, last);
}

std::unique_ptr<Node> Parser::BuildRegion(std::size_t first, std::size_t last)
{
    // Only tokens at nesting depth 0 take part in choosing the split.
    std::ptrdiff_t nesting = 0;
    // Only the first depth-0 "(" and ")" and the first "=" and sign are kept. Splitting at the
    // first "=" makes "a=b=c" assign b=c to a.
    std::optional<std::size_t> open, close, assign, sign;
    // The operators of each infix level, in order: a run of one level becomes one node.
    std::vector<std::size_t> infix, product, power;
    bool sequence = false;
    for (std::size_t i = first; i <= last; ++i) {
        const Token::TokenType type = tokens[i].GetType();
        if (type == Token::OpenParenthesis) {
            if (nesting == 0 && !open)
                open = i;
            ++nesting;
            continue;
        }
        if (type == Token::CloseParenthesis) {
            // A ")" with no "(" before it inside this range throws at that ")".
            if (--nesting < 0)
                ThrowAt(UnmatchedParenthesisException(), tokens[i].GetStart(), tokens[i].GetEnd());
            if (nesting == 0 && !close)
                close = i;
            continue;
        }
        if (nesting > 0)
            continue;
        switch (type) {
        case Token::Assign:
            if (!assign)
                assign = i;
            break;
        case Token::Plus:
        case Token::Minus:
            // "a*-b" reads "-" as a sign, while "a--b" reads the first "-" as infix and the second
            // as a sign.
            if (i == first || isOperator(tokens[i - 1].GetType())) {
                if (!sign)
                    sign = i;
            } else {
                infix.push_back(i);
            }
            break;
        case Token::Multiply:
        case Token::Divide:
            product.push_back(i);
            break;
        case Token::Power:
            power.push_back(i);
            break;
        case Token::Semicolon:
            sequence = true;
            break;
        default:
            break;
        }
    }
    // A "(" still open at the range's end is reported at the last token.
    if (nesting != 0)
        ThrowAt(UnmatchedParenthesisException(), tokens[last].GetStart(), tokens[last].GetEnd());

    auto made = [&](std::unique_ptr<Node> node, std::size_t position) {
        node->Parse(*this, first, last, position);
        return node;
    };
    // The order of these checks is the binding order, loosest first: a ";" anywhere at depth 0
    // wins over "=", which wins over infix "+" "-", and so on.
    if (sequence)
        return made(std::make_unique<MultiNode>(expression), 0);
    if (assign)
        return made(std::make_unique<AssignNode>(expression), *assign);
    if (!infix.empty())
        return made(std::make_unique<ChainNode>(expression, std::move(infix)), 0);
    if (!product.empty())
        return made(std::make_unique<ChainNode>(expression, std::move(product)), 0);
    // A leading "+" is dropped: "+a" parses exactly as "a". A leading "-" covers the whole rest of
    // the range, so "-2^2" negates 2^2.
    if (sign && *sign == first) {
        if (tokens[first].GetType() == Token::Plus)
            return ParseRegion(first + 1, last);
        return made(std::make_unique<NegateNode>(expression), first);
    }
    if (!power.empty())
        return made(std::make_unique<ChainNode>(expression, std::move(power)), 0);
    // A sign that is not at the range's start and that no looser operator took is malformed.
    if (sign)
        ThrowAt(SyntaxException(), tokens[*sign].GetStart(), tokens[*sign].GetEnd());
    if (open && *open == first) {
        // Requires the first "(" to close at the range's end and to enclose something: "()" and
        // "(a)b" throw.
        if (*close == last && *close > *open + 1)
            return ParseRegion(*open + 1, *close - 1);
        ThrowAt(SyntaxException(), tokens[*open].GetStart(), tokens[*close].GetEnd());
    }
    if (open && *open == first + 1) {
        const Token& name = tokens[first];
        // The call's ")" must end the range, so "f(x)(y)" throws.
        if (*close != last)
            ThrowAt(SyntaxException(), tokens[*open].GetStart(), tokens[*close].GetEnd());
        // Only a name can be called: "5(3)" is malformed, not a call of an empty name.
        if (name.GetType() != Token::Identifier)
            ThrowAt(SyntaxException(), name.GetStart(), name.GetEnd());
        FunctionList* functions = expression->GetFunctionList();
        if (!functions)
            ThrowAt(NoFunctionListException(), name.GetStart(), name.GetEnd());
        // Create returns null for a name the list does not know, which is reported with that name.
        std::unique_ptr<FunctionNode> call = functions->Create(name.GetIdentifier(), expression);
        if (!call)
            ThrowAt(NotFoundException(name.GetIdentifier()), name.GetStart(), name.GetEnd());
        // Unlike the other nodes, a call parses from its parenthesis positions rather than from
        // the range bounds, with position 0.
        call->Parse(*this, *open, *close, 0);
        return call;
    }
    // A single token must be a name or a number. Names become variables, which are added with
    // value 0 when missing.
    if (first == last) {
        const Token& token = tokens[first];
        if (token.GetType() == Token::Identifier)
            return made(std::make_unique<VariableNode>(expression), 0);
        if (token.GetType() == Token::Number)
            return made(std::make_unique<ValueNode>(expression), 0);
        // A lone "&" or "," carries no value.
        ThrowAt(SyntaxException(), token.GetStart(), token.GetEnd());
    }
    // Reached by ranges with no operator and more than one token, such as "a b".
    ThrowAt(SyntaxException(), tokens[first].GetStart(), tokens[last].GetEnd());
}

} // namespace Formix

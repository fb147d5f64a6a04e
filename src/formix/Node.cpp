/*
 * Turns regions of the Parser's tokens into tree nodes and evaluates them. Each node's Parse gets
 * an inclusive token range, checks the region's shape and hands sub-regions back to
 * parser.ParseRegion, so the tree is built by mutual recursion. Names are resolved to addresses in
 * the expression's value list while parsing, with missing ones added as 0, and evaluation reads
 * and writes through those addresses. Node::Evaluate takes one abort-countdown step before every
 * DoEvaluate.
 */
#include "formix/Node.h"

#include "formix/Exception.h"
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/MathErrno.h"
#include "formix/Parser.h"
#include "formix/ValueList.h"

#include <cerrno>
#include <cmath>

namespace Formix
{

namespace
{

[[noreturn]] void throwSyntax(const Parser& parser, std::size_t first, std::size_t last)
{
    ThrowAt(SyntaxException(), parser[first].GetStart(), parser[last].GetEnd());
}

// The address of a name in the expression's value list, adding the name (0, not constant) when
// it is absent. `token` gives the positions of the exceptions.
double* variableAddress(Expression* expression, const Token& token)
{
    // VariableNode reaches this without a list check of its own, so a null list is caught here.
    ValueList* list = expression->GetValueList();
    if (!list)
        ThrowAt(NoValueListException(), token.GetStart(), token.GetEnd());
    const std::string& name = token.GetIdentifier();
    double* address = list->GetAddress(name);
    // Missing names are created at parse time, so a name read before any assignment evaluates as
    // 0.
    if (!address) {
        list->Add(name, 0, false);
        address = list->GetAddress(name);
    }
    if (!address)
        ThrowAt(NotFoundException(name), token.GetStart(), token.GetEnd());
    return address;
}

} // namespace

Node::Node(Expression* owner) : expression(owner)
{
    if (!owner)
        throw NullPointerException("Node::Node");
}

double Node::Evaluate()
{
    // Each node evaluation counts one step of the abort countdown, taken before any of its
    // children run.
    expression->TestAbort(false);
    return DoEvaluate();
}

// --- MultiNode ------------------------------------------------------------------------------

void MultiNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t)
{
    if (first >= last)
        throw SyntaxException();
    // Only a ";" at nesting 0 splits, and one inside parentheses belongs to an inner region. A ")"
    // that takes the nesting below 0 is reported at that token.
    std::ptrdiff_t nesting = 0;
    std::size_t start = first;
    for (std::size_t i = first; i <= last; ++i) {
        const Token& token = parser[i];
        switch (token.GetType()) {
        case Token::OpenParenthesis:
            ++nesting;
            break;
        case Token::CloseParenthesis:
            if (--nesting < 0)
                ThrowAt(UnmatchedParenthesisException(), token.GetStart(), token.GetEnd());
            break;
        case Token::Semicolon:
            if (nesting != 0)
                break;
            // An empty statement, as in ";a" or "a;;b", is reported at its ";".
            if (start >= i)
                ThrowAt(SyntaxException(), token.GetStart(), token.GetEnd());
            statements.push_back(parser.ParseRegion(start, i - 1));
            start = i + 1;
            break;
        default:
            break;
        }
    }
    if (nesting != 0)
        ThrowAt(UnmatchedParenthesisException(), parser[last].GetStart(), parser[last].GetEnd());
    // A ";" at the very end adds no statement.
    if (start <= last)
        statements.push_back(parser.ParseRegion(start, last));
}

// Statements run in text order and the last one's value is the result; earlier ones matter only
// through what they store.
double MultiNode::DoEvaluate()
{
    double result = 0;
    for (auto& statement : statements)
        result = statement->Evaluate();
    return result;
}

// --- AssignNode -----------------------------------------------------------------------------

void AssignNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t equals)
{
    // The "=" must be the second token and must not be the last, so "a=" and "a b=1" are syntax
    // errors over the whole region.
    if (equals != first + 1 || equals >= last)
        throwSyntax(parser, first, last);
    const Token& name = parser[first];
    // Only a name can be assigned to: "5=3" is malformed, not an assignment to an empty name.
    if (name.GetType() != Token::Identifier)
        ThrowAt(SyntaxException(), name.GetStart(), name.GetEnd());
    // Tested here because IsConstant is called on the list before variableAddress gets to check
    // it.
    ValueList* list = GetExpression()->GetValueList();
    if (!list)
        ThrowAt(NoValueListException(), name.GetStart(), name.GetEnd());
    // A constant is reported from the name to the "=", and no variable is created.
    if (list->IsConstant(name.GetIdentifier()))
        ThrowAt(ConstantAssignException(name.GetIdentifier()), name.GetStart(), parser[equals].GetEnd());
    // The target exists before the right side is parsed, so "a=a+1" reads the new variable.
    target = variableAddress(GetExpression(), name);
    value = parser.ParseRegion(equals + 1, last);
}

double AssignNode::DoEvaluate()
{
    // The right side is evaluated before the store, so a failure inside it leaves the target
    // unchanged.
    const double result = value->Evaluate();
    *target = result;
    return result;
}

// --- Operators ------------------------------------------------------------------------------

ChainNode::ChainNode(Expression* owner, std::vector<std::size_t> operators)
    : Node(owner), positions(std::move(operators))
{
}

void ChainNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t)
{
    if (positions.empty())
        throwSyntax(parser, first, last);
    // The nested tree would check its operators from the outermost (last) one inwards, each
    // against the part of the region left of the operator after it, before it parses any
    // operand; the errors and their positions are those.
    std::size_t end = last;
    for (std::size_t k = positions.size(); k-- > 0;) {
        const std::size_t at = positions[k];
        // Each operator must lie strictly inside what is left of the region, which forces
        // ascending, non-adjacent positions. With "a + + b" at 0 to 3, operator 2 passes and end
        // becomes 1, then 1 fails and the error spans 0 to 1.
        if (at <= first || at >= end)
            throwSyntax(parser, first, end);
        end = at - 1;
    }
    ops.reserve(positions.size());
    operands.reserve(positions.size() + 1);
    std::size_t start = first;
    for (const std::size_t at : positions) {
        switch (parser[at].GetType()) {
        case Token::Plus:
            ops.push_back(Op::Add);
            break;
        case Token::Minus:
            ops.push_back(Op::Subtract);
            break;
        case Token::Multiply:
            ops.push_back(Op::Multiply);
            break;
        case Token::Divide:
            ops.push_back(Op::Divide);
            break;
        case Token::Power:
            ops.push_back(Op::Power);
            break;
        default:
            // A position on a token that is no operator is reported at that token alone.
            throwSyntax(parser, at, at);
        }
        // Operands are the regions between operators: n operators give n+1 operands, none empty
        // after the checks above.
        operands.push_back(parser.ParseRegion(start, at - 1));
        start = at + 1;
    }
    operands.push_back(parser.ParseRegion(start, last));
    divisors.assign(ops.size(), 0.0);
}

double ChainNode::DoEvaluate()
{
    // Inwards: what each operator of the nested tree does before its left side. The outermost
    // one consulted the abort test in Evaluate().
    for (std::size_t j = ops.size(); j-- > 0;) {
        // The outermost operator's abort step was taken in Evaluate; each inner one takes its own,
        // as its nested node would.
        if (j + 1 < ops.size())
            GetExpression()->TestAbort(false);
        if (ops[j] == Op::Divide) {
            // Evaluated once, before anything to its left, and kept; the outward pass divides by
            // the kept value.
            const double divisor = operands[j + 1]->Evaluate();
            if (divisor == 0)
                throw DivideByZeroException();
            divisors[j] = divisor;
        } else if (ops[j] == Op::Power) {
            // Cleared before the left side runs, not only before pow, so an errno left set by the
            // left side or exponent, as clamp can leave it, also fails the check below.
            errno = 0;
        }
    }
    // Outwards: each operator's right side and its result.
    double value = operands[0]->Evaluate();
    // Example: a chain 8 / 2 / 2 evaluates operands 2, 1, then 0, and folds 8/2 = 4, then 4/2 = 2.
    // Folding is always left to right, so two "^" give (2^3)^2 = 64.
    for (std::size_t j = 0; j < ops.size(); ++j) {
        switch (ops[j]) {
        case Op::Add:
            value = value + operands[j + 1]->Evaluate();
            break;
        case Op::Subtract:
            value = value - operands[j + 1]->Evaluate();
            break;
        case Op::Multiply:
            value = value * operands[j + 1]->Evaluate();
            break;
        case Op::Divide:
            value = value / divisors[j];
            break;
        case Op::Power: {
            const double exponent = operands[j + 1]->Evaluate();
            const double result = std::pow(value, exponent);
            if (errno != 0)
                throw MathException("^");
            value = result;
            break;
        }
        }
    }
    return value;
}

void NegateNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t sign)
{
    // The sign must be the first token and something must follow it.
    if (sign != first || sign >= last)
        throwSyntax(parser, first, last);
    operand = parser.ParseRegion(sign + 1, last);
}

double NegateNode::DoEvaluate()
{
    return -operand->Evaluate();
}

// --- Leaves ---------------------------------------------------------------------------------

void VariableNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t)
{
    if (first != last)
        throwSyntax(parser, first, last);
    // The address is fixed now, and DoEvaluate reads the current value, so an assignment made
    // earlier in the same evaluation is seen.
    address = variableAddress(GetExpression(), parser[first]);
}

double VariableNode::DoEvaluate()
{
    return *address;
}

void ValueNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t)
{
    if (first != last)
        throwSyntax(parser, first, last);
    value = parser[first].GetValue();
}

double ValueNode::DoEvaluate()
{
    return value;
}

// --- FunctionNode ---------------------------------------------------------------------------

void FunctionNode::SetArgumentCount(std::ptrdiff_t minValues, std::ptrdiff_t maxValues,
                                    std::ptrdiff_t minReferences, std::ptrdiff_t maxReferences) noexcept
{
    minValueCount = minValues;
    maxValueCount = maxValues;
    minReferenceCount = minReferences;
    maxReferenceCount = maxReferences;
}

std::string FunctionNode::GetName() const
{
    return factory ? factory->GetName() : std::string();
}

void FunctionNode::Parse(Parser& parser, std::size_t open, std::size_t close, std::size_t)
{
    // open and close index the enclosing parentheses; "f()" has close = open + 1 and no arguments,
    // which passes only when both minimums allow none. This exception carries no positions.
    if (open >= close)
        throw SyntaxException();
    std::ptrdiff_t nesting = 0;
    std::size_t start = open + 1;
    if (close > open + 1) {
        for (std::size_t i = open + 1; i <= close; ++i) {
            const Token& token = parser[i];
            const Token::TokenType type = token.GetType();
            if (type == Token::OpenParenthesis) {
                ++nesting;
                continue;
            }
            // The final ")" is not counted: it ends the last argument the way a comma at nesting 0
            // ends the others.
            if (type == Token::CloseParenthesis && i != close) {
                if (--nesting < 0)
                    ThrowAt(UnmatchedParenthesisException(), token.GetStart(), token.GetEnd());
                continue;
            }
            // Only a comma at nesting 0 or the final ")" ends an argument; an empty one, as in
            // f(,a) or f(a,), is then reported at that token.
            if (nesting != 0 || (type != Token::Comma && i != close))
                continue;
            // An argument spans start .. i-1.
            if (i == start)
                ThrowAt(SyntaxException(), token.GetStart(), token.GetEnd());
            const Token& head = parser[start];
            if (head.GetType() == Token::Reference) {
                // A reference is "&" and exactly one name: for f(&x) with "(" at 1 and ")" at 4,
                // start is 2 and the end is start + 2. "&5" or "&x+1" fail over the whole
                // argument.
                if (i != start + 2 || parser[start + 1].GetType() != Token::Identifier)
                    ThrowAt(SyntaxException(), head.GetStart(), token.GetEnd());
                const Token& name = parser[start + 1];
                ValueList* list = GetExpression()->GetValueList();
                if (!list)
                    ThrowAt(NoValueListException(), name.GetStart(), name.GetEnd());
                if (list->IsConstant(name.GetIdentifier()))
                    ThrowAt(ConstantReferenceException(name.GetIdentifier()), name.GetStart(), name.GetEnd());
                references.push_back(variableAddress(GetExpression(), name));
            } else {
                // Values and references go to separate lists, each in text order, so f(1,&a) and
                // f(&a,1) build the same node.
                values.push_back(parser.ParseRegion(start, i - 1));
            }
            start = i + 1;
        }
    }
    // An unclosed "(" among the arguments is reported at the final ")".
    if (nesting != 0)
        ThrowAt(UnmatchedParenthesisException(), parser[close].GetStart(), parser[close].GetEnd());
    const auto valueCount = static_cast<std::ptrdiff_t>(values.size());
    const auto referenceCount = static_cast<std::ptrdiff_t>(references.size());
    // A bound set to kUnlimited is skipped. Example: min(1) has 1 value against a minimum of 2 and
    // throws with "min" over the parenthesised span.
    if ((minValueCount != kUnlimited && valueCount < minValueCount) ||
        (maxValueCount != kUnlimited && valueCount > maxValueCount) ||
        (minReferenceCount != kUnlimited && referenceCount < minReferenceCount) ||
        (maxReferenceCount != kUnlimited && referenceCount > maxReferenceCount))
        ThrowAt(InvalidArgumentCountException(GetName()), parser[open].GetStart(), parser[close].GetEnd());
}

} // namespace Formix

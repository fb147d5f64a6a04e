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
    ValueList* list = expression->GetValueList();
    if (!list)
        ThrowAt(NoValueListException(), token.GetStart(), token.GetEnd());
    const std::string& name = token.GetIdentifier();
    double* address = list->GetAddress(name);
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
    expression->TestAbort(false);
    return DoEvaluate();
}

// --- MultiNode ------------------------------------------------------------------------------

void MultiNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t)
{
    if (first >= last)
        throw SyntaxException();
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
    if (equals != first + 1 || equals >= last)
        throwSyntax(parser, first, last);
    const Token& name = parser[first];
    // Only a name can be assigned to: "5=3" is malformed, not an assignment to an empty name.
    if (name.GetType() != Token::Identifier)
        ThrowAt(SyntaxException(), name.GetStart(), name.GetEnd());
    ValueList* list = GetExpression()->GetValueList();
    if (!list)
        ThrowAt(NoValueListException(), name.GetStart(), name.GetEnd());
    if (list->IsConstant(name.GetIdentifier()))
        ThrowAt(ConstantAssignException(name.GetIdentifier()), name.GetStart(), parser[equals].GetEnd());
    // The target exists before the right side is parsed, so "a=a+1" reads the new variable.
    target = variableAddress(GetExpression(), name);
    value = parser.ParseRegion(equals + 1, last);
}

double AssignNode::DoEvaluate()
{
    const double result = value->Evaluate();
    *target = result;
    return result;
}

// --- Operators ------------------------------------------------------------------------------

void BinaryNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t operatorIndex)
{
    if (operatorIndex <= first || operatorIndex >= last)
        throwSyntax(parser, first, last);
    left = parser.ParseRegion(first, operatorIndex - 1);
    right = parser.ParseRegion(operatorIndex + 1, last);
}

double AddNode::DoEvaluate()
{
    const double a = left->Evaluate();
    return a + right->Evaluate();
}

double SubtractNode::DoEvaluate()
{
    const double a = left->Evaluate();
    return a - right->Evaluate();
}

double MultiplyNode::DoEvaluate()
{
    const double a = left->Evaluate();
    return a * right->Evaluate();
}

double DivideNode::DoEvaluate()
{
    const double divisor = right->Evaluate();
    if (divisor == 0)
        throw DivideByZeroException();
    return left->Evaluate() / divisor;
}

double ExponentNode::DoEvaluate()
{
    errno = 0;
    const double base = left->Evaluate();
    const double exponent = right->Evaluate();
    const double result = std::pow(base, exponent);
    if (errno != 0)
        throw MathException("^");
    return result;
}

void NegateNode::Parse(Parser& parser, std::size_t first, std::size_t last, std::size_t sign)
{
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
            if (type == Token::CloseParenthesis && i != close) {
                if (--nesting < 0)
                    ThrowAt(UnmatchedParenthesisException(), token.GetStart(), token.GetEnd());
                continue;
            }
            if (nesting != 0 || (type != Token::Comma && i != close))
                continue;
            // An argument spans start .. i-1.
            if (i == start)
                ThrowAt(SyntaxException(), token.GetStart(), token.GetEnd());
            const Token& head = parser[start];
            if (head.GetType() == Token::Reference) {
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
                values.push_back(parser.ParseRegion(start, i - 1));
            }
            start = i + 1;
        }
    }
    if (nesting != 0)
        ThrowAt(UnmatchedParenthesisException(), parser[close].GetStart(), parser[close].GetEnd());
    const auto valueCount = static_cast<std::ptrdiff_t>(values.size());
    const auto referenceCount = static_cast<std::ptrdiff_t>(references.size());
    if ((minValueCount != kUnlimited && valueCount < minValueCount) ||
        (maxValueCount != kUnlimited && valueCount > maxValueCount) ||
        (minReferenceCount != kUnlimited && referenceCount < minReferenceCount) ||
        (maxReferenceCount != kUnlimited && referenceCount > maxReferenceCount))
        ThrowAt(InvalidArgumentCountException(GetName()), parser[open].GetStart(), parser[close].GetEnd());
}

} // namespace Formix

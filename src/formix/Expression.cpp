/*
 * Owns the parsed tree, builds it with a Parser bound to this expression, evaluates it, and limits
 * how often the abort hook is asked.
 */
#include "formix/Expression.h"

#include "formix/Exception.h"
#include "formix/Node.h"
#include "formix/Parser.h"

namespace Formix
{

Expression::Expression() = default;

Expression::~Expression() = default;

void Expression::Parse(const std::string& text)
{
    Clear();
    Parser parser(this);
    tree = parser.Parse(text);
}

double Expression::Evaluate()
{
    if (!tree)
        throw EmptyExpressionException();
    return tree->Evaluate();
}

void Expression::Clear() noexcept
{
    tree.reset();
}

void Expression::TestAbort(bool force)
{
    // With reload 2 the hook is asked on every third call: 2 becomes 1, 1 becomes 0, and the call
    // at 0 reloads and asks.
    if (!force) {
        if (abortCountdown != 0) {
            --abortCountdown;
            return;
        }
        abortCountdown = abortReload;
    }
    if (DoTestAbort())
        throw AbortException();
}

void Expression::SetTestAbortCount(std::size_t count) noexcept
{
    abortReload = count;
    // Lowering it means a smaller count takes effect at once, not after the longer old countdown
    // runs out.
    if (abortCountdown > count)
        abortCountdown = count;
}

} // namespace Formix

/*
 * Evaluates an arithmetic expression in one named input variable with Formix, for many inputs. The
 * two-argument init checks the bare expression against a value list holding "res", the variable
 * and the defaults. It then inspects the tokens for a single operation between the variable and a
 * number, which tryEval computes without the engine. Any other expression is parsed as "res=" plus
 * the text on its first engine evaluation, under the object's mutex, and that tree is reused. The
 * input goes in through a pointer into the value list, and the result is read back from "res".
 */
#include "libtbem/src/TmlExpression.h"

#include "formix/Exception.h"
#include "formix/Parser.h"
#include "libtbem/src/BtmlLog.h"

#include <cmath>
#include <limits>

namespace BTML
{

namespace
{
const char* const kTmlExpressionUnit = "libtbem/src/TmlExpression";

// The input variable's value as an int for the failure message; never an out-of-range cast.
int asLoggedInt(double v)
{
    // Non-finite inputs log as 0, and values at or past the int range clamp to its ends: 3e10 logs
    // as the int maximum.
    if (!std::isfinite(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}
} // namespace

TmlExpression::TmlExpression()
{
    init();
}

TmlExpression::TmlExpression(const TmlExpression& other)
{
    init();
    // The copy builds its own lists and, when the source has had an expression set, parses that
    // expression again for the same variable.
    if (!other.mText.empty())
        init(other.mSource, other.mVariable);
}

TmlExpression::~TmlExpression() = default;

void TmlExpression::init()
{
    mFunctions.AddDefaultFunctions();
    mExpression.SetFunctionList(&mFunctions);
    mValues.Add("res", 0, false);
    mValues.AddDefaultValues();
    // mpResult points into mValues, so tryEval reads "res" after each evaluation without a lookup.
    mpResult = mValues.GetAddress("res");
    mInitialized = false;
}

bool TmlExpression::init(const std::string& expression, const std::string& variable)
{
    mVariable = variable;
    mSource = expression;
    mText = "res=" + expression;
    mTreeReady = false;
    // This is cleared before parsing, so after a refused expression tryEval takes the engine path
    // rather than an earlier expression's shortcut.
    mDirectOp = DirectOp::None;
    try {
        mValues.Add(variable, 0, false);
        mpVariable = mValues.GetAddress(variable);
        mExpression.SetValueList(&mValues);
        mExpression.Parse(expression);
        // The checked text is the bare expression; the kept tree is the assignment to "res".
        mExpression.Clear();
    } catch (const Formix::Exception& e) {
        mExpression.Clear();
        // Each refusal is logged at INFO with the expression; types other than the two handled
        // here log their number.
        switch (e.GetType()) {
        case 15:
            btmlDebugOut(BTML_LOG_INFO, kTmlExpressionUnit, __LINE__,
                         "TmlDescriptor::parseModifier: Formix comments: Syntax error [%s]",
                         expression.c_str());
            break;
        case 10:
            btmlDebugOut(BTML_LOG_INFO, kTmlExpressionUnit, __LINE__,
                         "TmlDescriptor::parseModifier: Formix comments: Empty Expression [%s]",
                         expression.c_str());
            break;
        default:
            btmlDebugOut(BTML_LOG_INFO, kTmlExpressionUnit, __LINE__,
                         "TmlDescriptor::parseModifier: Formix comments: Other error: %d [%s]", e.GetType(),
                         expression.c_str());
            break;
        }
        return false;
    }
    // This runs only after the engine accepted the expression, so the tokens it builds come from
    // valid text.
    detectDirect();
    mInitialized = true;
    return true;
}

void TmlExpression::detectDirect()
{
    mDirectOp = DirectOp::None;
    Formix::Expression scratch;
    Formix::Parser parser(&scratch);
    try {
        parser.BuildTokens(mSource);
    } catch (const Formix::Exception&) {
        return;
    }
    // Only exactly three tokens qualify: "x*2" does, while "x*2+0" or "(x*2)" has more tokens and
    // stays with the engine.
    if (parser.TokenCount() != 3)
        return;
    const Formix::Token& left = parser[0];
    const Formix::Token& op = parser[1];
    const Formix::Token& right = parser[2];
    auto isVariable = [&](const Formix::Token& t) {
        return t.GetType() == Formix::Token::Identifier && t.GetIdentifier() == mVariable;
    };
    if (isVariable(left) && right.GetType() == Formix::Token::Number) {
        const double c = right.GetValue();
        switch (op.GetType()) {
        case Formix::Token::Multiply:
            mDirectOp = DirectOp::XTimesC;
            break;
        case Formix::Token::Divide:
            // The engine refuses a zero divisor (and logs); that stays its job.
            if (c != 0)
                mDirectOp = DirectOp::XDivC;
            break;
        case Formix::Token::Plus:
            mDirectOp = DirectOp::XPlusC;
            break;
        case Formix::Token::Minus:
            mDirectOp = DirectOp::XMinusC;
            break;
        default:
            break;
        }
        // The constant is kept whatever the operator; evalDirect uses it only when mDirectOp is
        // not None, as "x/0" leaves it.
        mDirectConstant = c;
    } else if (left.GetType() == Formix::Token::Number && isVariable(right)) {
        // c/x is left to the engine: it refuses x == 0.
        switch (op.GetType()) {
        case Formix::Token::Multiply:
            mDirectOp = DirectOp::CTimesX;
            break;
        case Formix::Token::Plus:
            mDirectOp = DirectOp::CPlusX;
            break;
        case Formix::Token::Minus:
            mDirectOp = DirectOp::CMinusX;
            break;
        default:
            break;
        }
        mDirectConstant = left.GetValue();
    }
}

bool TmlExpression::tryEval(double x, double& result) const
{
    // Direct shapes skip the lock because they read only what init set: "x-1.5" with x = 4 gives
    // 2.5.
    if (mDirectOp != DirectOp::None) {
        result = evalDirect(x);
        return true;
    }
    // The lock covers the input write, the lazy parse and the evaluation, which all share mValues
    // and mExpression.
    std::lock_guard<std::mutex> lock(mEvalMutex);
    // mpVariable stays null until an expression's variable is declared, so a never-initialised
    // object fails here.
    if (mpVariable == nullptr || mpResult == nullptr) {
        result = 0;
        return false;
    }
    *mpVariable = x;
    try {
        if (!mTreeReady) {
            // A throw here leaves mTreeReady false, so the next call tries the parse again.
            mExpression.Parse(mText);
            mTreeReady = true;
        }
        mExpression.Evaluate();
        result = *mpResult;
        return true;
    } catch (const Formix::Exception&) {
        btmlDebugOut(BTML_LOG_INFO, kTmlExpressionUnit, __LINE__,
                     "TmlExpression::eval: failed to eval %s, where %s=%d", mText.c_str(), mVariable.c_str(),
                     asLoggedInt(*mpVariable));
    }
    result = 0;
    return false;
}

double TmlExpression::eval(double x) const
{
    double result = 0;
    // The failure flag is dropped: a failed evaluation returns 0, just like a real 0.
    tryEval(x, result);
    return result;
}

} // namespace BTML

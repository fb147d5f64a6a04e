// A value modifier: an arithmetic expression in one input variable, evaluated with Formix.
//
// The evaluated text is "res=" + the expression, so the result is whatever "res" holds after
// evaluation. Decoding modifiers use the variable "x", encoding modifiers "y". The expression
// is parsed once on the first evaluation and the tree kept; each evaluation stores the input
// and evaluates the tree again (same results as parsing anew each time).
//
// An expression that is one operation of the variable and a number (x*c, x/c with c != 0,
// x+c, x-c, c*x, c+x, c-x) is computed directly: the engine does exactly that one IEEE
// operation for these, with no check that could fail, so the results are bit-identical. The
// constant is the engine's own number token. Every other shape goes through the engine.
//
// Threading: an object may be evaluated from several threads. Direct evaluations read only what
// `init` set and take no lock; engine evaluations are serialised on the object's own mutex.
// `init` must not run concurrently with anything else on the object.
#pragma once

#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/ValueList.h"

#include <memory>
#include <mutex>
#include <string>

namespace BTML
{

class TmlExpression
{
  public:
    TmlExpression();
    TmlExpression(const TmlExpression& other);
    TmlExpression& operator=(const TmlExpression&) = delete;
    ~TmlExpression();

    // The preparation every constructor runs: built-in functions, "res", E and PI.
    void init();
    // Sets the expression and declares its input variable. False (logged at INFO) when the
    // evaluator refuses the variable or the expression; the object then keeps its earlier
    // initialised state.
    bool init(const std::string& expression, const std::string& variable);
    // The value for input x; 0 when the evaluation fails (logged at INFO).
    double eval(double x) const;
    // The value for input x in `result`; false (logged at INFO) when the evaluation fails, so
    // callers can tell a failure from a real 0.
    bool tryEval(double x, double& result) const;
    bool isInitialized() const { return mInitialized; }
    // tryEval computes this expression without the engine: it never fails and never logs.
    bool evaluatesDirectly() const { return mDirectOp != DirectOp::None; }
    // What tryEval gives for x when evaluatesDirectly().
    double evalDirect(double x) const
    {
        const double c = mDirectConstant;
        switch (mDirectOp) {
        case DirectOp::XTimesC:
            return x * c;
        case DirectOp::XDivC:
            return x / c;
        case DirectOp::XPlusC:
            return x + c;
        case DirectOp::XMinusC:
            return x - c;
        case DirectOp::CTimesX:
            return c * x;
        case DirectOp::CPlusX:
            return c + x;
        case DirectOp::CMinusX:
            return c - x;
        case DirectOp::None:
            break;
        }
        return 0;
    }
    // The expression text given to `init`, without the "res=" prefix.
    const std::string& expression() const { return mSource; }
    const std::string& variable() const { return mVariable; }

  private:
    // The shapes computed without the engine; the operand order is the engine's.
    enum class DirectOp : unsigned char { None, XTimesC, XDivC, XPlusC, XMinusC, CTimesX, CPlusX, CMinusX };

    // Sets mDirectOp and mDirectConstant from the tokens of mSource (parsed successfully).
    void detectDirect();

    bool mInitialized = false;
    DirectOp mDirectOp = DirectOp::None;
    double mDirectConstant = 0;
    std::string mText;   // "res=" + mSource
    std::string mSource; // as given to init
    // The lists are declared before the expression: its parse tree keeps addresses into them,
    // so it must go first on destruction.
    mutable Formix::ValueList mValues;
    Formix::FunctionList mFunctions;
    mutable Formix::Expression mExpression;
    double* mpResult = nullptr;
    double* mpVariable = nullptr;
    std::string mVariable;
    mutable bool mTreeReady = false; // mExpression holds the tree of mText
    mutable std::mutex mEvalMutex;
};

} // namespace BTML

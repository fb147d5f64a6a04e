// A value modifier: an arithmetic expression in one input variable, evaluated with Formix.
//
// The evaluated text is "res=" + the expression, so the result is whatever "res" holds after
// evaluation. Decoding modifiers use the variable "x", encoding modifiers "y". The expression
// is parsed once on the first evaluation and the tree kept; each evaluation stores the input
// and evaluates the tree again (same results as parsing anew each time).
//
// Threading: an object may be evaluated from several threads; evaluations are serialised on
// the object's own mutex. `init` must not run concurrently with anything else on the object.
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
    // The expression text given to `init`, without the "res=" prefix.
    const std::string& expression() const { return mSource; }
    const std::string& variable() const { return mVariable; }

  private:
    bool mInitialized = false;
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

// The 42 built-in functions. Each is a node class derived from FunctionNode, which declares its
// argument counts, and a factory class that makes it under its registered name.
//
// Math errors are detected through errno: the functions marked "errno" below clear it before
// they evaluate their arguments ("poly": after its first argument), call the math library and
// throw MathException with their registered name when errno is set afterwards. The value itself
// is never inspected, so a NaN or infinity with errno at 0 is returned unchanged. This only
// works when the math library is allowed to set errno: the module is built with -fmath-errno.
#include "formix/Exception.h"
#include "formix/FunctionList.h"
#include "formix/MathErrno.h"
#include "formix/Node.h"
#include "formix/Random.h"

#include <cerrno>
#include <cmath>

namespace Formix
{

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::ptrdiff_t kNoLimit = FunctionNode::kUnlimited;

// Base of the nodes with the errno test.
class MathFunctionNode : public FunctionNode
{
  public:
    using FunctionNode::FunctionNode;

  protected:
    double Checked(double result) const
    {
        if (errno != 0)
            throw MathException(GetName());
        return result;
    }
};

#define FORMIX_NODE(name, minV, maxV, minR, maxR, Base)                                                      \
    class name##_FunctionNode : public Base                                                                  \
    {                                                                                                        \
      public:                                                                                                \
        explicit name##_FunctionNode(Expression* expression) : Base(expression)                              \
        {                                                                                                    \
            SetArgumentCount(minV, maxV, minR, maxR);                                                        \
        }                                                                                                    \
                                                                                                             \
      protected:                                                                                             \
        double DoEvaluate() override;                                                                        \
    };                                                                                                       \
    class name##_FunctionFactory : public FunctionFactory                                                    \
    {                                                                                                        \
      public:                                                                                                \
        std::string GetName() const override { return #name; }                                               \
                                                                                                             \
      protected:                                                                                             \
        std::unique_ptr<FunctionNode> DoCreate(Expression* expression) override                              \
        {                                                                                                    \
            return std::make_unique<name##_FunctionNode>(expression);                                        \
        }                                                                                                    \
    }

// One value argument through a math library function, with the errno test.
#define FORMIX_UNARY_MATH(name, call)                                                                        \
    FORMIX_NODE(name, 1, 1, 0, 0, MathFunctionNode);                                                         \
    double name##_FunctionNode::DoEvaluate()                                                                 \
    {                                                                                                        \
        errno = 0;                                                                                           \
        const double x = Argument(0);                                                                        \
        return Checked(call(x));                                                                             \
    }

// --- Arithmetic -------------------------------------------------------------------------------

FORMIX_NODE(abs, 1, 1, 0, 0, FunctionNode);
double abs_FunctionNode::DoEvaluate()
{
    return std::fabs(Argument(0));
}

// fmod: the remainder takes the sign of the dividend. errno.
FORMIX_NODE(mod, 2, 2, 0, 0, MathFunctionNode);
double mod_FunctionNode::DoEvaluate()
{
    errno = 0;
    const double x = Argument(0);
    const double y = Argument(1);
    return Checked(std::fmod(x, y));
}

FORMIX_NODE(ipart, 1, 1, 0, 0, FunctionNode);
double ipart_FunctionNode::DoEvaluate()
{
    double integral = 0;
    std::modf(Argument(0), &integral);
    return integral;
}

FORMIX_NODE(fpart, 1, 1, 0, 0, FunctionNode);
double fpart_FunctionNode::DoEvaluate()
{
    double integral = 0;
    return std::modf(Argument(0), &integral);
}

// A later argument replaces the running result only when strictly smaller (larger), so a NaN
// first argument wins and a later NaN never does.
FORMIX_NODE(min, 2, kNoLimit, 0, 0, FunctionNode);
double min_FunctionNode::DoEvaluate()
{
    double result = Argument(0);
    for (std::size_t i = 1; i < ValueCount(); ++i) {
        const double v = Argument(i);
        if (v < result)
            result = v;
    }
    return result;
}

FORMIX_NODE(max, 2, kNoLimit, 0, 0, FunctionNode);
double max_FunctionNode::DoEvaluate()
{
    double result = Argument(0);
    for (std::size_t i = 1; i < ValueCount(); ++i) {
        const double v = Argument(i);
        if (v > result)
            result = v;
    }
    return result;
}

// --- Math library, errno ------------------------------------------------------------------------

double callSqrt(double x)
{
    return std::sqrt(x);
}
double callSin(double x)
{
    return std::sin(x);
}
double callCos(double x)
{
    return std::cos(x);
}
double callTan(double x)
{
    return std::tan(x);
}
double callSinh(double x)
{
    return std::sinh(x);
}
double callCosh(double x)
{
    return std::cosh(x);
}
double callTanh(double x)
{
    return std::tanh(x);
}
double callAsin(double x)
{
    return std::asin(x);
}
double callAcos(double x)
{
    return std::acos(x);
}
double callAtan(double x)
{
    return std::atan(x);
}
double callLog10(double x)
{
    return std::log10(x);
}
double callLog(double x)
{
    return std::log(x);
}
double callExp(double x)
{
    return std::exp(x);
}

FORMIX_UNARY_MATH(sqrt, callSqrt)
FORMIX_UNARY_MATH(sin, callSin)
FORMIX_UNARY_MATH(cos, callCos)
FORMIX_UNARY_MATH(tan, callTan)
FORMIX_UNARY_MATH(sinh, callSinh)
FORMIX_UNARY_MATH(cosh, callCosh)
FORMIX_UNARY_MATH(tanh, callTanh)
FORMIX_UNARY_MATH(asin, callAsin)
FORMIX_UNARY_MATH(acos, callAcos)
FORMIX_UNARY_MATH(atan, callAtan)

// atan2(first, second): the first argument is y.
FORMIX_NODE(atan2, 2, 2, 0, 0, MathFunctionNode);
double atan2_FunctionNode::DoEvaluate()
{
    errno = 0;
    const double y = Argument(0);
    const double x = Argument(1);
    return Checked(std::atan2(y, x));
}

FORMIX_UNARY_MATH(log, callLog10)
FORMIX_UNARY_MATH(ln, callLog)
FORMIX_UNARY_MATH(exp, callExp)

// logn(x, base): the base is evaluated first; base 1 fails at once, before x is evaluated.
FORMIX_NODE(logn, 2, 2, 0, 0, MathFunctionNode);
double logn_FunctionNode::DoEvaluate()
{
    errno = 0;
    const double logBase = std::log(Argument(1));
    if (logBase == 0)
        throw MathException(GetName());
    const double x = Argument(0);
    return Checked(std::log(x) / logBase);
}

FORMIX_NODE(ceil, 1, 1, 0, 0, FunctionNode);
double ceil_FunctionNode::DoEvaluate()
{
    return std::ceil(Argument(0));
}

FORMIX_NODE(floor, 1, 1, 0, 0, FunctionNode);
double floor_FunctionNode::DoEvaluate()
{
    return std::floor(Argument(0));
}

// --- Random numbers ------------------------------------------------------------------------------

FORMIX_NODE(rand, 0, 0, 1, 1, FunctionNode);
double rand_FunctionNode::DoEvaluate()
{
    return NextRandom(Reference(0));
}

// random(a, b, &seed): a value between a and b; b below a is allowed.
FORMIX_NODE(random, 2, 2, 1, 1, FunctionNode);
double random_FunctionNode::DoEvaluate()
{
    const double a = Argument(0);
    const double b = Argument(1);
    const double r = NextRandom(Reference(0));
    return r * (b - a) + a;
}

FORMIX_NODE(randomize, 0, 0, 1, 1, FunctionNode);
double randomize_FunctionNode::DoEvaluate()
{
    *Reference(0) = RandomizeSeed();
    return 0;
}

// --- Angles and coordinates ----------------------------------------------------------------------

FORMIX_NODE(deg, 1, 1, 0, 0, FunctionNode);
double deg_FunctionNode::DoEvaluate()
{
    return Argument(0) * 180 / kPi;
}

FORMIX_NODE(rad, 1, 1, 0, 0, FunctionNode);
double rad_FunctionNode::DoEvaluate()
{
    return Argument(0) * kPi / 180;
}

// rect2pol(x, y, &magnitude, &angle) returns the magnitude; the angle lies in [0, 2pi). The
// references are written only after the errno test.
FORMIX_NODE(rect2pol, 2, 2, 2, 2, MathFunctionNode);
double rect2pol_FunctionNode::DoEvaluate()
{
    errno = 0;
    const double x = Argument(0);
    const double y = Argument(1);
    const double magnitude = std::sqrt(x * x + y * y);
    double angle = std::atan2(y, x);
    if (angle < 0)
        angle += kTwoPi;
    Checked(0);
    *Reference(0) = magnitude;
    *Reference(1) = angle;
    return magnitude;
}

// pol2rect(r, angle, &x, &y) returns x; the references are written after the errno test.
FORMIX_NODE(pol2rect, 2, 2, 2, 2, MathFunctionNode);
double pol2rect_FunctionNode::DoEvaluate()
{
    errno = 0;
    const double r = Argument(0);
    const double angle = Argument(1);
    const double x = r * std::cos(angle);
    const double y = r * std::sin(angle);
    Checked(0);
    *Reference(0) = x;
    *Reference(1) = y;
    return x;
}

// --- Choices and comparisons (true: not equal to 0, so NaN is true) -------------------------------

// Only the chosen branch is evaluated.
FORMIX_NODE(if, 3, 3, 0, 0, FunctionNode);
double if_FunctionNode::DoEvaluate()
{
    return Argument(0) != 0 ? Argument(1) : Argument(2);
}

// select(v, negative, zero[, positive]): positive (or NaN) picks the fourth argument, or the
// third when there are only three. Only the chosen argument is evaluated.
FORMIX_NODE(select, 3, 4, 0, 0, FunctionNode);
double select_FunctionNode::DoEvaluate()
{
    const double v = Argument(0);
    if (v < 0)
        return Argument(1);
    if (v == 0)
        return Argument(2);
    return Argument(ValueCount() == 4 ? 3 : 2);
}

FORMIX_NODE(equal, 2, 2, 0, 0, FunctionNode);
double equal_FunctionNode::DoEvaluate()
{
    const double a = Argument(0);
    const double b = Argument(1);
    return a == b ? 1 : 0;
}

FORMIX_NODE(above, 2, 2, 0, 0, FunctionNode);
double above_FunctionNode::DoEvaluate()
{
    const double a = Argument(0);
    const double b = Argument(1);
    return a > b ? 1 : 0;
}

FORMIX_NODE(below, 2, 2, 0, 0, FunctionNode);
double below_FunctionNode::DoEvaluate()
{
    const double a = Argument(0);
    const double b = Argument(1);
    return a < b ? 1 : 0;
}

// clip(v, lo, hi): limited to the range; a NaN v stays NaN.
FORMIX_NODE(clip, 3, 3, 0, 0, FunctionNode);
double clip_FunctionNode::DoEvaluate()
{
    const double v = Argument(0);
    const double lo = Argument(1);
    const double hi = Argument(2);
    if (lo > v)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

// clamp(v, lo, hi): wrapped into the range like an angle. No errno test: an fmod domain error
// leaves errno set for an enclosing function or "^" to see.
FORMIX_NODE(clamp, 3, 3, 0, 0, FunctionNode);
double clamp_FunctionNode::DoEvaluate()
{
    const double v = Argument(0);
    const double lo = Argument(1);
    const double hi = Argument(2);
    if (lo == hi)
        return lo;
    const double d = std::fmod(v - lo, hi - lo);
    return d < 0 ? d + hi : d + lo;
}

// rescale(v, a1, b1, a2, b2): v mapped linearly from [a1, b1] to [a2, b2]; a2 when b1 == a1.
FORMIX_NODE(rescale, 5, 5, 0, 0, FunctionNode);
double rescale_FunctionNode::DoEvaluate()
{
    const double v = Argument(0);
    const double a1 = Argument(1);
    const double b1 = Argument(2);
    const double a2 = Argument(3);
    const double b2 = Argument(4);
    if (b1 - a1 == 0)
        return a2;
    return ((v - a1) * (b2 - a2)) / (b1 - a1) + a2;
}

// poly(x, c1 .. ck) = c1*x^(k-1) + ... + ck. errno is cleared after x, before the coefficients.
FORMIX_NODE(poly, 2, kNoLimit, 0, 0, MathFunctionNode);
double poly_FunctionNode::DoEvaluate()
{
    const double x = Argument(0);
    errno = 0;
    double sum = 0;
    double power = static_cast<double>(ValueCount() - 2);
    for (std::size_t i = 1; i < ValueCount(); ++i) {
        const double coefficient = Argument(i);
        sum += coefficient * std::pow(x, power);
        power -= 1;
    }
    return Checked(sum);
}

// --- Logic (results exactly 1 or 0; the second argument only when needed) -------------------------

FORMIX_NODE(and, 2, 2, 0, 0, FunctionNode);
double and_FunctionNode::DoEvaluate()
{
    if (Argument(0) == 0)
        return 0;
    return Argument(1) != 0 ? 1 : 0;
}

FORMIX_NODE(or, 2, 2, 0, 0, FunctionNode);
double or_FunctionNode::DoEvaluate()
{
    if (Argument(0) != 0)
        return 1;
    return Argument(1) != 0 ? 1 : 0;
}

FORMIX_NODE(not, 1, 1, 0, 0, FunctionNode);
double not_FunctionNode::DoEvaluate()
{
    return Argument(0) == 0 ? 1 : 0;
}

} // namespace

void FunctionList::AddDefaultFunctions()
{
    // Registration order is part of the behaviour: Create takes the first factory of a name.
    factories.push_back(std::make_unique<abs_FunctionFactory>());
    factories.push_back(std::make_unique<mod_FunctionFactory>());
    factories.push_back(std::make_unique<ipart_FunctionFactory>());
    factories.push_back(std::make_unique<fpart_FunctionFactory>());
    factories.push_back(std::make_unique<min_FunctionFactory>());
    factories.push_back(std::make_unique<max_FunctionFactory>());
    factories.push_back(std::make_unique<sqrt_FunctionFactory>());
    factories.push_back(std::make_unique<sin_FunctionFactory>());
    factories.push_back(std::make_unique<cos_FunctionFactory>());
    factories.push_back(std::make_unique<tan_FunctionFactory>());
    factories.push_back(std::make_unique<sinh_FunctionFactory>());
    factories.push_back(std::make_unique<cosh_FunctionFactory>());
    factories.push_back(std::make_unique<tanh_FunctionFactory>());
    factories.push_back(std::make_unique<asin_FunctionFactory>());
    factories.push_back(std::make_unique<acos_FunctionFactory>());
    factories.push_back(std::make_unique<atan_FunctionFactory>());
    factories.push_back(std::make_unique<atan2_FunctionFactory>());
    factories.push_back(std::make_unique<log_FunctionFactory>());
    factories.push_back(std::make_unique<ln_FunctionFactory>());
    factories.push_back(std::make_unique<exp_FunctionFactory>());
    factories.push_back(std::make_unique<logn_FunctionFactory>());
    factories.push_back(std::make_unique<ceil_FunctionFactory>());
    factories.push_back(std::make_unique<floor_FunctionFactory>());
    factories.push_back(std::make_unique<rand_FunctionFactory>());
    factories.push_back(std::make_unique<random_FunctionFactory>());
    factories.push_back(std::make_unique<randomize_FunctionFactory>());
    factories.push_back(std::make_unique<deg_FunctionFactory>());
    factories.push_back(std::make_unique<rad_FunctionFactory>());
    factories.push_back(std::make_unique<rect2pol_FunctionFactory>());
    factories.push_back(std::make_unique<pol2rect_FunctionFactory>());
    factories.push_back(std::make_unique<if_FunctionFactory>());
    factories.push_back(std::make_unique<select_FunctionFactory>());
    factories.push_back(std::make_unique<equal_FunctionFactory>());
    factories.push_back(std::make_unique<above_FunctionFactory>());
    factories.push_back(std::make_unique<below_FunctionFactory>());
    factories.push_back(std::make_unique<clip_FunctionFactory>());
    factories.push_back(std::make_unique<clamp_FunctionFactory>());
    factories.push_back(std::make_unique<rescale_FunctionFactory>());
    factories.push_back(std::make_unique<poly_FunctionFactory>());
    factories.push_back(std::make_unique<and_FunctionFactory>());
    factories.push_back(std::make_unique<or_FunctionFactory>());
    factories.push_back(std::make_unique<not_FunctionFactory>());
}

} // namespace Formix

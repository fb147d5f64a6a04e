// Included by every unit that detects math errors through errno: refuses to build without it.
#pragma once

#if defined(__FAST_MATH__) || defined(__NO_MATH_ERRNO__) ||                                                  \
    (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "the expression evaluator needs -fmath-errno and IEEE semantics (no -ffast-math)"
#endif

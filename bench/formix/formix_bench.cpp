// Rates of the value-modifier path: parse-and-evaluate (what the codec does for every value:
// parse "res=" + modifier, evaluate, read "res") and evaluate-only (a tree parsed once).
#include "formix/Expression.h"
#include "formix/FunctionList.h"
#include "formix/ValueList.h"

#include <benchmark/benchmark.h>

#include <string>

namespace
{

const char* const kModifiers[] = {"x/100", "x*0.1-40", "sqrt(abs(x))+sin(x)*max(x,1)"};

// Wires the function list, value list and expression together once. The addresses of res and x are
// kept so each iteration writes x and reads res directly instead of looking them up by name.
struct Modifier {
    Formix::FunctionList functions;
    Formix::ValueList values;
    Formix::Expression expression;
    double* res;
    double* x;

    Modifier()
    {
        functions.AddDefaultFunctions();
        values.Add("res", 0, false);
        values.AddDefaultValues();
        values.Add("x", 0, false);
        res = values.GetAddress("res");
        x = values.GetAddress("x");
        expression.SetFunctionList(&functions);
        expression.SetValueList(&values);
    }
};

void BM_ParseAndEvaluate(benchmark::State& state)
{
    Modifier m;
    // The modifier becomes an assignment to res; state.range(0) picks one of the three kModifiers.
    const std::string text = std::string("res=") + kModifiers[state.range(0)];
    double input = 0;
    for (auto _ : state) {
        *m.x = input;
        // A new x each time, so no evaluation repeats the previous input.
        input += 1;
        // Parsed again on every iteration, whereas BM_EvaluateOnly parses once before its loop.
        m.expression.Parse(text);
        m.expression.Evaluate();
        benchmark::DoNotOptimize(*m.res);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kModifiers[state.range(0)]);
}

void BM_EvaluateOnly(benchmark::State& state)
{
    Modifier m;
    m.expression.Parse(std::string("res=") + kModifiers[state.range(0)]);
    double input = 0;
    for (auto _ : state) {
        *m.x = input;
        input += 1;
        m.expression.Evaluate();
        benchmark::DoNotOptimize(*m.res);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kModifiers[state.range(0)]);
}

// DenseRange(0, 2) runs each benchmark once per entry of kModifiers.
BENCHMARK(BM_ParseAndEvaluate)->DenseRange(0, 2);
BENCHMARK(BM_EvaluateOnly)->DenseRange(0, 2);

} // namespace

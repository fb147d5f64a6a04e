// One expression text, parsed into a tree of nodes and evaluated to a double.
//
// Typical use, as the codec's value modifiers do it:
//     Formix::FunctionList functions;  functions.AddDefaultFunctions();
//     Formix::ValueList values;        values.Add("res", 0, false); values.AddDefaultValues();
//     Formix::Expression e;            e.SetFunctionList(&functions); e.SetValueList(&values);
//     e.Parse("res=x*0.1-40");         e.Evaluate();
// Every failure throws a Formix::Exception subclass (Exception.h). The two lists are the host's:
// they must outlive the expression, and the value list must not be cleared while a tree parsed
// against it is still evaluated. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Formix
{

class Node;
class ValueList;
class FunctionList;

class Expression
{
  public:
    // Node evaluations between two consultations of DoTestAbort, at construction.
    static constexpr std::size_t kDefaultAbortCount = 200000;

    Expression();
    virtual ~Expression();
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // Non-owning; setting a list does not touch a tree already held.
    void SetValueList(ValueList* list) noexcept { valueList = list; }
    ValueList* GetValueList() const noexcept { return valueList; }
    void SetFunctionList(FunctionList* list) noexcept { functionList = list; }
    FunctionList* GetFunctionList() const noexcept { return functionList; }

    // Replaces the tree by the tree of `text`. On failure the expression holds no tree; names
    // the text used before the failure stay added to the value list.
    void Parse(const std::string& text);
    // EmptyExpressionException without a tree. A failure leaves the tree intact; values stored
    // by assignments before it stay stored.
    double Evaluate();
    void Clear() noexcept;

    // Called with false before every node evaluation. Counts down; when the countdown is at 0 it
    // is reloaded and DoTestAbort is asked, and AbortException is thrown when it says stop.
    // With true the hook is asked at once and the countdown is left alone.
    void TestAbort(bool force);
    // The reload value becomes `count`; the countdown is lowered to it when larger.
    void SetTestAbortCount(std::size_t count) noexcept;

  protected:
    // Whether evaluation must stop. Override to interrupt long evaluations.
    virtual bool DoTestAbort() { return false; }

  private:
    ValueList* valueList = nullptr;
    FunctionList* functionList = nullptr;
    std::unique_ptr<Node> tree;
    std::size_t abortCountdown = kDefaultAbortCount;
    std::size_t abortReload = kDefaultAbortCount;
};

} // namespace Formix

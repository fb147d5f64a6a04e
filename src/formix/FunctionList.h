// The functions an expression may call, found by name. A factory makes the node of one function.
#pragma once

#include "formix/Node.h"

#include <memory>
#include <string>
#include <vector>

namespace Formix
{

class Expression;

class FunctionFactory
{
  public:
    virtual ~FunctionFactory() = default;
    // The registered name, matched as a byte string (case matters).
    virtual std::string GetName() const = 0;
    // Makes a node bound to `expression` and records this factory in it, which is how the node
    // knows its registered name. The caller owns the node; null when DoCreate made none.
    std::unique_ptr<FunctionNode> Create(Expression* expression);

  protected:
    virtual std::unique_ptr<FunctionNode> DoCreate(Expression* expression) = 0;
};

// Factories in the order added; the list owns them. Lookups are linear, first match wins.
class FunctionList
{
  public:
    FunctionList() = default;
    FunctionList(const FunctionList&) = delete;
    FunctionList& operator=(const FunctionList&) = delete;

    // Takes the factory. A null factory throws NullPointerException "FunctionList::Add"; a name
    // already registered throws AlreadyExistsException with the name, and the caller keeps the
    // refused factory (the pointer is not moved from).
    void Add(std::unique_ptr<FunctionFactory>&& factory);
    // A new node of the first factory named `name`, or null when none is. A null expression
    // throws NullPointerException "FunctionList::Create" whatever the name.
    std::unique_ptr<FunctionNode> Create(const std::string& name, Expression* expression);
    // Appends the 42 built-in functions, without the duplicate test of Add: a function of the
    // same name already in the list keeps answering to that name.
    void AddDefaultFunctions();
    std::size_t Count() const noexcept { return factories.size(); }
    void Clear() noexcept { factories.clear(); }

  private:
    std::vector<std::unique_ptr<FunctionFactory>> factories;
};

} // namespace Formix

/*
 * Registers function factories by name and makes function nodes from them; each node made through
 * a factory keeps a pointer to that factory, from which it reads its name.
 */
#include "formix/FunctionList.h"

#include "formix/Exception.h"
#include "formix/Node.h"

namespace Formix
{

std::unique_ptr<FunctionNode> FunctionFactory::Create(Expression* expression)
{
    std::unique_ptr<FunctionNode> node = DoCreate(expression);
    // A null result is passed back unmarked; only a node that was made gets the factory pointer.
    if (node)
        node->factory = this;
    return node;
}

void FunctionList::Add(std::unique_ptr<FunctionFactory>&& factory)
{
    if (!factory)
        throw NullPointerException("FunctionList::Add");
    const std::string name = factory->GetName();
    // The scan is linear, so adding n factories through Add costs about n squared over two name
    // comparisons.
    for (const auto& registered : factories)
        if (registered->GetName() == name)
            throw AlreadyExistsException(name);
    factories.push_back(std::move(factory));
}

std::unique_ptr<FunctionNode> FunctionList::Create(const std::string& name, Expression* expression)
{
    if (!expression)
        throw NullPointerException("FunctionList::Create");
    for (const auto& factory : factories)
        if (factory->GetName() == name)
            return factory->Create(expression);
    return nullptr;
}

} // namespace Formix

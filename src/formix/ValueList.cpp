/*
 * Keeps named doubles in the order added, each either holding its own value or bound to a double
 * the host owns. Add and AddAddress refuse a name already present by a linear search, GetAddress
 * hands out the pointer that parsed trees keep, and Reset writes each item's starting value back.
 */
#include "formix/ValueList.h"

#include "formix/Exception.h"

namespace Formix
{

ValueListItem::ValueListItem(std::string itemName, double value, bool isConstant)
    : name(std::move(itemName)), constant(isConstant), ownValue(value), defaultValue(value)
{
}

ValueListItem::ValueListItem(std::string itemName, double* address, double value, bool isConstant)
    : name(std::move(itemName)), constant(isConstant), ownValue(value), external(address), defaultValue(value)
{
    // external is already set from address by the initializer list, so this check must come before
    // the write through it; the value passed also becomes the default that Reset restores.
    if (!address)
        throw NullPointerException("ValueListItem::ValueListItem");
    *external = value;
}

// Goes through GetAddress, so a bound item writes its default into the host's double; constants
// are reset as well.
void ValueListItem::Reset() noexcept
{
    *GetAddress() = defaultValue;
}

const ValueListItem* ValueList::Find(const std::string& name) const
{
    // Linear scan by exact name; the first match is returned, and Add keeps names unique.
    for (const auto& item : items)
        if (item->GetName() == name)
            return item.get();
    return nullptr;
}

void ValueList::Add(const std::string& name, double value, bool constant)
{
    if (Find(name))
        throw AlreadyExistsException(name);
    items.push_back(std::make_unique<ValueListItem>(name, value, constant));
}

void ValueList::AddAddress(const std::string& name, double* address, double value, bool constant)
{
    if (Find(name))
        throw AlreadyExistsException(name);
    if (!address)
        throw NullPointerException("ValueList::AddAddress");
    items.push_back(std::make_unique<ValueListItem>(name, address, value, constant));
}

double* ValueList::GetAddress(const std::string& name)
{
    for (auto& item : items)
        if (item->GetName() == name)
            return item->GetAddress();
    return nullptr;
}

bool ValueList::IsConstant(const std::string& name) const
{
    const ValueListItem* item = Find(name);
    return item && item->IsConstant();
}

void ValueList::Item(std::size_t index, std::string* name, double* value) const
{
    if (index >= items.size())
        throw NotFoundException("ValueList::Item");
    ValueListItem& item = *items[index];
    if (name)
        *name = item.GetName();
    if (value)
        *value = *item.GetAddress();
}

void ValueList::AddDefaultValues()
{
    Add("E", 2.718281828459045, true);
    Add("PI", 3.141592653589793, true);
}

void ValueList::Reset() noexcept
{
    for (auto& item : items)
        item->Reset();
}

} // namespace Formix

// Named doubles that expressions read and write: variables and the constants E and PI.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Formix
{

// One named double. Either it owns its value, or it is bound to a double that the host holds.
class ValueListItem
{
  public:
    ValueListItem(std::string name, double value, bool constant);
    // Binds the item to the host's double and writes `value` there at once. A null address
    // throws NullPointerException "ValueListItem::ValueListItem".
    ValueListItem(std::string name, double* address, double value, bool constant);

    const std::string& GetName() const noexcept { return name; }
    bool IsConstant() const noexcept { return constant; }
    // The host's double when bound, else the item's own value. Stable for the item's life.
    double* GetAddress() noexcept { return external ? external : &ownValue; }
    // Writes back the value the item was made with.
    void Reset() noexcept;

  private:
    std::string name;
    bool constant;
    double ownValue;
    double* external = nullptr;
    double defaultValue;
};

// Items in the order added, no two with the same name. Names match as byte strings, so case
// matters. Items are held by pointer: the address of an item's double stays valid while more
// items are added, and parsed trees keep such addresses, so the list must not be cleared or
// destroyed while a tree parsed against it is evaluated. Not thread-safe; one user at a time.
class ValueList
{
  public:
    ValueList() = default;
    ValueList(const ValueList&) = delete;
    ValueList& operator=(const ValueList&) = delete;

    // AlreadyExistsException (value: the name) when the name is present; the list is unchanged.
    void Add(const std::string& name, double value, bool constant);
    // Binds a new item to the host's double. AlreadyExistsException as Add; a null address throws
    // NullPointerException "ValueList::AddAddress".
    void AddAddress(const std::string& name, double* address, double value, bool constant);
    // Null when no item bears the name.
    double* GetAddress(const std::string& name);
    bool IsConstant(const std::string& name) const;
    std::size_t Count() const noexcept { return items.size(); }
    // Copies the item's name and current value to whichever of the two pointers is not null.
    // An index at or beyond Count() throws NotFoundException "ValueList::Item".
    void Item(std::size_t index, std::string* name, double* value) const;
    // Adds the constants "E" (2.718281828459045) and "PI" (3.141592653589793), in that order.
    void AddDefaultValues();
    void Reset() noexcept;
    void Clear() noexcept { items.clear(); }

  private:
    const ValueListItem* Find(const std::string& name) const;

    std::vector<std::unique_ptr<ValueListItem>> items;
};

} // namespace Formix

/*
 * Converts between JSON values and property trees, and from a converted tree back to typed JSON by
 * the rules of a mapping tree. JSON to tree goes deserialize, then convert, then fillObject and
 * fillArray, which recurse, count a depth level per dotted name component and stop past
 * kMaxTreeDepth. Tree to JSON walks the mapping tree's "node" children: typedValue reads and types
 * each target, getOrCreateParent finds where it goes, and the value is stored under
 * getNameFromPath of the target. The one shared state is the static mutex, which serialize and the
 * two deserialize entry points hold for their whole run.
 */
#include "Adapter/JSONAdapter.h"

#include "Adapter/TypedValue.h"

#include "Common/Exceptions.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace pt = boost::property_tree;

namespace Vivoda
{

std::mutex JSONAdapter::json_adapter_mtx_;

namespace
{

using Value = Util::Json::Value;
using Object = Util::Json::Object;
using Array = Util::Json::Array;

// A dotted name opens one tree level per component: "a.b" gives 2, and a name without a dot (the
// empty one included) gives 1.
std::size_t componentCount(const std::string& path)
{
    return 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '.'));
}

void checkDepth(std::size_t depth)
{
    // The check is strict, so a depth of exactly kMaxTreeDepth is still accepted.
    if (depth > JSONAdapter::kMaxTreeDepth)
        throw Util::Json::TypeError("JSON nesting too deep for a tree");
}

// Integers exactly; reals as the shortest text that reads back to the same double.
std::optional<std::string> scalarText(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::string:
        return value.get_ref<const std::string&>();
    case Value::value_t::boolean:
        return std::string(value.get<bool>() ? "1" : "0");
    case Value::value_t::number_integer:
        return std::to_string(value.get<int64_t>());
    case Value::value_t::number_unsigned:
        return std::to_string(value.get<uint64_t>());
    case Value::value_t::number_float: {
        // The shortest round-trip text of a double is at most about two dozen characters, so 64
        // bytes leave to_chars room; 0.1 comes out as "0.1".
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, value.get<double>());
        return std::string(buf, r.ptr);
    }
    default:
        // Nulls, objects, arrays and any other kind give no text, and callers then skip the
        // element.
        return std::nullopt;
    }
}

// The tree is built where it ends up: each object or array child is put into its parent first
// and filled in place, so no subtree is copied on the way up.
void fillArray(pt::ptree& tree, const std::string& name, const Array& array, bool keepNulls,
               std::size_t depth);

void fillObject(pt::ptree& tree, const Object& object, bool keepNulls, std::size_t depth)
{
    for (const auto& [name, member] : object) {
        // The child's depth adds the components of its own name, so a member "a.b" two levels down
        // sits at depth 4.
        const std::size_t childDepth = depth + componentCount(name);
        checkDepth(childDepth);
        if (member.is_null()) {
            if (keepNulls)
                Adapter::putText(tree, name, "null");
        } else if (member.is_object()) {
            // The empty child is inserted first and filled through the returned reference.
            fillObject(Adapter::putChild(tree, name, pt::ptree()), member.get_ref<const Object&>(), keepNulls,
                       childDepth);
        } else if (member.is_array()) {
            pt::ptree& list = Adapter::putChild(tree, name, pt::ptree());
            fillArray(list, name, member.get_ref<const Array&>(), keepNulls, childDepth);
        } else if (auto text = scalarText(member)) {
            Adapter::putText(tree, name, std::move(*text));
        }
    }
}

void fillArray(pt::ptree& tree, const std::string& name, const Array& array, bool keepNulls,
               std::size_t depth)
{
    // The array's name counts again for its elements: for "items":[1,2] at depth 0 the list child
    // "items" is at 1 and each element child "items" is at 2.
    const std::size_t childDepth = depth + componentCount(name);
    checkDepth(childDepth);
    // Each element is a new last child named like the array; for a plain name it is a copy of one
    // empty child made here (addEmpty of the name, without a new tree per element).
    const bool plainName = !name.empty() && name.find('.') == std::string::npos;
    // push_back keeps the name as one literal key, so only names without a dot take that route;
    // dotted and empty names go through Adapter::addEmpty.
    const pt::ptree::value_type emptyElement(plainName ? name : std::string(), pt::ptree());
    const auto append = [&]() -> pt::ptree& {
        return plainName ? tree.push_back(emptyElement)->second : Adapter::addEmpty(tree, name);
    };
    // Null elements yield no scalar text and are dropped whatever keepNulls says; a nested array
    // puts its own elements, named the same, under the new element.
    for (const Value& element : array) {
        if (element.is_object())
            fillObject(append(), element.get_ref<const Object&>(), keepNulls, childDepth);
        else if (element.is_array())
            fillArray(append(), name, element.get_ref<const Array&>(), keepNulls, childDepth);
        else if (auto text = scalarText(element))
            append().data() = std::move(*text);
    }
}

pt::ptree objectToTree(const Object& object, bool keepNulls, std::size_t depth)
{
    pt::ptree tree;
    fillObject(tree, object, keepNulls, depth);
    return tree;
}

pt::ptree arrayToTree(const std::string& name, const Array& array, bool keepNulls, std::size_t depth)
{
    pt::ptree tree;
    fillArray(tree, name, array, keepNulls, depth);
    return tree;
}

// from_chars rejects a leading '+', so one is dropped unless another sign follows: " +7 " gives
// "7", while "+-7" stays and fails later.
std::string_view trimmed(std::string_view s)
{
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+')
        s.remove_prefix(1);
    return s;
}

template <typename T> std::optional<T> wholeInteger(std::string_view s)
{
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be read, so "12abc" and values outside T's range give null.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

template <typename T> std::optional<T> wholeReal(std::string_view s)
{
    const std::size_t start = (!s.empty() && s.front() == '-') ? 1 : 0;
    // A digit or '.' must follow the optional '-', which rejects "inf" and "nan"; "-.5" passes and
    // reads as -0.5.
    if (s.size() <= start || !((s[start] >= '0' && s[start] <= '9') || s[start] == '.'))
        return std::nullopt;
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

// The rounded reading of an integer type of `Bits` width: the text as an integer of the range,
// else as a double rounded half away from zero, formed as a signed 32-bit integer and cut to the
// width. A rounded value that does not fit the 32-bit intermediate gives null.
template <typename T> Value roundedReading(const std::string& text)
{
    const std::string_view s = trimmed(text);
    // An integer text inside T's range is used as it stands; any other text falls through to the
    // real reading.
    if (auto v = wholeInteger<long long>(s))
        if (*v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
            *v <= static_cast<long long>(std::numeric_limits<T>::max()))
            return Value(static_cast<int64_t>(*v));
    const auto d = wholeReal<double>(s);
    if (!d)
        return Value();
    const double r = std::round(*d);
    // Keeps the int32 cast in range: "3e9" gives null.
    if (!(r >= -2147483648.0 && r <= 2147483647.0))
        return Value();
    // The cut keeps the low bits: uint8 "300" is out of range as an integer, rounds to 300 and
    // becomes 44, and "2.5" rounds to 3.
    return Value(static_cast<int64_t>(static_cast<T>(static_cast<int32_t>(r))));
}

// "uint32" is read and kept as 64 bits unsigned.
Value roundedReadingU64(const std::string& text)
{
    const std::string_view s = trimmed(text);
    if (auto v = wholeInteger<unsigned long long>(s))
        return Value(static_cast<uint64_t>(*v));
    const auto d = wholeReal<double>(s);
    if (!d)
        return Value();
    const double r = std::round(*d);
    // Negative text fails the unsigned integer read and lands here: "-1" gives null, while "-0.4"
    // rounds to -0.0, passes the test and gives 0.
    if (!(r >= 0.0 && r < 18446744073709551616.0))
        return Value();
    return Value(static_cast<uint64_t>(r));
}

Value parsedArray(const std::string& text)
{
    Value value;
    if (!Util::Json::read(text, value))
        return Value();
    return value;
}

Value typedValue(const pt::ptree& data, const std::string& target, const std::string& type)
{
    // An empty target stands for the data root itself; any other is split at dots.
    const auto node = target.empty() ? boost::optional<const pt::ptree&>(data)
                                     : data.get_child_optional(pt::ptree::path_type(target, '.'));
    if (type == "array") {
        const std::string text = node ? node->data() : std::string();
        // A node whose text is already JSON array text is parsed directly; otherwise its children
        // named like the target's last component are turned into JSON text and parsed.
        if (!text.empty() && text.front() == '[')
            return parsedArray(text);
        if (!node)
            return Value();
        std::string name = JSONAdapter::getNameFromPath(target);
        return parsedArray(JSONAdapter::convertArray(*node, name, type));
    }
    if (!node)
        return Value();
    const std::string& text = node->data();
    if (type == "uint8")
        return roundedReading<uint8_t>(text);
    if (type == "bool") {
        const Value v = roundedReading<uint8_t>(text);
        // Any nonzero rounded reading is true: "2" gives true and "0.4" rounds to 0 and gives
        // false.
        return v.is_null() ? v : Value(v.get<int64_t>() != 0);
    }
    if (type == "uint16")
        return roundedReading<uint16_t>(text);
    if (type == "uint32")
        return roundedReadingU64(text);
    if (type == "int8")
        return roundedReading<int8_t>(text);
    if (type == "int16")
        return roundedReading<int16_t>(text);
    if (type == "int32")
        return roundedReading<int32_t>(text);
    if (type == "float") {
        // Read as float, then widened, so "0.1" keeps float precision (0.100000001490116...).
        if (auto f = wholeReal<float>(trimmed(text)))
            return Value(static_cast<double>(*f));
        return Value();
    }
    if (type == "double") {
        if (auto d = wholeReal<double>(trimmed(text)))
            return Value(*d);
        return Value();
    }
    if (type == "string")
        return Value(text);
    return Value();
}

} // namespace

JSONAdapter::Object JSONAdapter::deserialize(const std::string& text)
{
    Value value;
    try {
        value = Util::Json::parse(text);
    } catch (const VermilaException&) {
        value = nullptr;
    }
    constexpr auto obj_type = Value::value_t::object;
    VERMILA_ASSERT(value.type() == obj_type);
    return std::move(Util::Json::getObject(value));
}

pt::ptree JSONAdapter::deserializeToPtree(const std::string& text, bool keepNulls)
{
    // The lock spans both the parse and the whole tree conversion.
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    Object object = deserialize(text);
    return convert(object, keepNulls);
}

pt::ptree JSONAdapter::deserializeArrayToPtree(const std::string& text, const std::string& name)
{
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    Value value;
    try {
        value = Util::Json::parse(text);
    } catch (const VermilaException&) {
        // Parse errors and non-array JSON both give an empty tree rather than an exception.
        return pt::ptree();
    }
    if (!value.is_array())
        return pt::ptree();
    // Nulls are dropped, and the depth starts at 0, so a dotted name still adds its components.
    return arrayToTree(name, value.get_ref<const Array&>(), false, 0);
}

pt::ptree JSONAdapter::convert(Object& object, bool keepNulls)
{
    return objectToTree(object, keepNulls, 0);
}

pt::ptree JSONAdapter::convertArray(std::string& name, const Array& array, bool keepNulls)
{
    return arrayToTree(name, array, keepNulls, 0);
}

JSONAdapter::Object JSONAdapter::convert(const pt::ptree& data, const pt::ptree& schema, Object* out,
                                         bool keepNulls)
{
    Object local;
    // With `out` given, several mapping trees can fill one object; `result` is a reference, so the
    // return by value copies *out.
    Object& result = out ? *out : local;
    for (const auto& child : schema) {
        if (child.first != "node")
            continue;
        const pt::ptree& attrs = child.second.get_child("<xmlattr>");
        const std::string target = attrs.get<std::string>("target");
        const std::string type = attrs.get<std::string>("type");
        Value value = typedValue(data, target, type);
        // With keepNulls a missing or unreadable value is stored as JSON null.
        if (value.is_null() && !keepNulls)
            continue;
        // For target "a.b.c" this yields object a.b, whose member c, created empty by
        // getOrCreateParent, is then replaced by the value.
        getOrCreateParent(result, target)[getNameFromPath(target)] = std::move(value);
    }
    return result;
}

std::string JSONAdapter::convertArray(const pt::ptree& node, std::string& name, const std::string& type)
{
    std::string text = "[";
    bool first = true;
    for (const auto& child : node) {
        // Only children keyed exactly `name` count; other children are ignored, and none gives
        // "[]".
        if (child.first != name)
            continue;
        if (!first)
            text += ',';
        first = false;
        if (child.second.count(name))
            text += convertArray(child.second, name, type);
        else if (type == "string")
            text += Util::Json::write(Value(child.second.data()));
        else
            text += child.second.data();
    }
    text += ']';
    return text;
}

JSONAdapter::Object& JSONAdapter::getOrCreateParent(Object& root, const std::string& path)
{
    Object* parent = &root;
    Object* current = &root;
    std::size_t start = 0;
    // Using <= lets the part after the last dot be processed; afterwards start is size + 1 and the
    // loop ends.
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos)
            dot = path.size();
        const std::string component = path.substr(start, dot - start);
        start = dot + 1;
        // Empty components are skipped, so "a..b" and ".a.b" walk like "a.b".
        if (component.empty())
            continue;
        parent = current;
        auto it = current->find(component);
        if (it == current->end())
            it = current->emplace(component, Value::object()).first;
        current = &Util::Json::getObject(it->second);
    }
    // `parent` trails `current` by one step: for "a.b" it is object a, with b created inside it.
    return *parent;
}

std::string JSONAdapter::getNameFromPath(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    // "a.b.c" gives "c"; a path without a dot is returned whole.
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

namespace
{

// Writes the container without copying it: it is swapped into a Value and back.
template <typename Container> std::string writeSwapped(Container& container, Value&& holder)
{
    // The holder is an empty value of the same kind, so get_ref matches and the swap moves the
    // contents in; the caller's container is empty until the swap back.
    std::swap(holder.get_ref<Container&>(), container);
    std::string text;
    try {
        text = Util::Json::write(holder);
    } catch (...) {
        // Swapping back before rethrowing gives the caller its container back even when writing
        // fails.
        std::swap(holder.get_ref<Container&>(), container);
        throw;
    }
    std::swap(holder.get_ref<Container&>(), container);
    return text;
}

} // namespace

std::string JSONAdapter::serialize(Object& object)
{
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    return writeSwapped(object, Value::object());
}

std::string JSONAdapter::serialize(Array& array)
{
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    return writeSwapped(array, Value::array());
}

std::size_t JSONAdapter::arrayToBuffer(Value& value, unsigned char** buffer)
{
    constexpr auto array_type = Value::value_t::array;
    VERMILA_ASSERT(value.type() == array_type);
    const Array& array = Util::Json::getArray(value);
    if (array.empty())
        return 0;
    // The unique_ptr owns the bytes until every element is read, so a throwing element frees them;
    // only then is ownership handed to the caller.
    auto bytes = std::make_unique<unsigned char[]>(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        const Value& element = array[i];
        uint64_t v = 0;
        if (element.is_number_unsigned())
            v = element.get<uint64_t>();
        else
            v = static_cast<uint64_t>(Util::Json::getInt64(element));
        // Only the low byte is kept: 300 gives 44 and -1 gives 255.
        bytes[i] = static_cast<unsigned char>(v & 0xFF);
    }
    *buffer = bytes.release();
    return array.size();
}

} // namespace Vivoda

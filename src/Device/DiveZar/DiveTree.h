// Dive log trees built in place. The property tree's own put and add format every number
// through a string stream, and its add_child and put_child copy the whole subtree they are
// given; the dive parsers put many small values and hand over every subtree they build.
// Here numbers are written the way the tree's stream writes them, byte for byte and
// independent of the process locale: integers in decimal, doubles in general notation with 17
// significant digits (as "%.17g" in the C locale), booleans as "true" and "false". Subtrees
// are swapped into their place (constant time); the given tree is left empty.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <concepts>
#include <string>
#include <type_traits>

namespace DiveTree
{

inline std::string text(double v)
{
    char out[32];
    const auto r = std::to_chars(out, out + sizeof(out), v, std::chars_format::general, 17);
    return std::string(out, r.ptr);
}

inline std::string text(bool v)
{
    return v ? "true" : "false";
}

inline std::string text(const char* v)
{
    return v;
}

inline const std::string& text(const std::string& v)
{
    return v;
}

// Integers wider than a character (the stream writes a character type as a character).
template <std::integral Int>
requires(!std::is_same_v<Int, bool> && sizeof(Int) > 1) std::string text(Int v)
{
    return std::to_string(v);
}

template <class T> void put(boost::property_tree::ptree& tree, const char* path, const T& value)
{
    tree.put(path, text(value));
}

template <class T> void add(boost::property_tree::ptree& tree, const char* path, const T& value)
{
    tree.add(path, text(value));
}

inline boost::property_tree::ptree& addChild(boost::property_tree::ptree& tree, const char* path,
                                             boost::property_tree::ptree& child)
{
    boost::property_tree::ptree& placed = tree.add_child(path, boost::property_tree::ptree());
    placed.swap(child);
    return placed;
}

inline boost::property_tree::ptree& putChild(boost::property_tree::ptree& tree, const char* path,
                                             boost::property_tree::ptree& child)
{
    boost::property_tree::ptree& placed = tree.put_child(path, boost::property_tree::ptree());
    placed.swap(child);
    return placed;
}

} // namespace DiveTree

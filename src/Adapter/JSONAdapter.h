// Between property trees and the web service's JSON.
//
// Trees to JSON: a tree that a tree adapter converted is typed by that adapter's mapping tree
// (TreeAdapter::getSchema): each "node" child's "target" is both the dotted path of the value in
// the tree and the dotted path of the member in the object, its "type" the JSON type
// ("uint8", "bool", "uint16", "uint32", "int8", "int16", "int32", "float", "double", "string",
// "array"; anything else gives null).
// JSON to trees: member names are dotted paths; strings as they are (UTF-8), booleans "1"/"0",
// integers exactly in decimal, reals as the shortest text that reads back to the same double,
// arrays as repeated children named like the member, nulls as "null" or left out.
//
// Threading: the operations are static and share one process-wide mutex, json_adapter_mtx_,
// held by serialize, deserializeToPtree and deserializeArrayToPtree for their whole run (it is
// not recursive and none of them calls another). The other operations take no lock.
#pragma once

#include "Common/Json.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <mutex>
#include <string>

namespace Vivoda
{

class JSONAdapter
{
  public:
    using Value = ::Util::Json::Value;
    using Object = ::Util::Json::Object;
    using Array = ::Util::Json::Array;

    // The object of a text that is one whole JSON value. Anything else (not an object,
    // malformed, truncated, trailing bytes, nesting deeper than Util::Json::kMaxDepth) logs the
    // assertion 'value.type() == obj_type' and throws Util::Json::TypeError (a
    // std::runtime_error).
    static Object deserialize(const std::string& text);
    // `convert` of `deserialize(text)`, under the mutex.
    static boost::property_tree::ptree deserializeToPtree(const std::string& text, bool keepNulls);
    // The elements of a top-level array, each under `name` (nulls dropped); an empty tree for
    // any text that is not one whole JSON array. Under the mutex.
    static boost::property_tree::ptree deserializeArrayToPtree(const std::string& text,
                                                               const std::string& name);

    // JSON to tree (form above). Throws Util::Json::TypeError when the tree would nest deeper
    // than kMaxTreeDepth (dotted names add a level per component).
    static boost::property_tree::ptree convert(Object& object, bool keepNulls);
    static boost::property_tree::ptree convertArray(std::string& name, const Array& array, bool keepNulls);

    // Tree to JSON by a mapping tree (form above). Members go into `*out` when given (and the
    // whole of it is returned), else into a new object. A "node" without "<xmlattr>", "target"
    // or "type" throws ptree_bad_path; a path through a member that is not an object (two nodes
    // with one target included) throws Util::Json::TypeError.
    static Object convert(const boost::property_tree::ptree& data, const boost::property_tree::ptree& schema,
                          Object* out, bool keepNulls);
    // JSON array text of the children of `node` named `name` (a child that has such children
    // itself gives a nested array); texts as they stand, or as JSON strings for `type` "string".
    static std::string convertArray(const boost::property_tree::ptree& node, std::string& name,
                                    const std::string& type);

    // The object holding the last component of the dotted path, creating empty objects on the
    // way (the last component included). Throws Util::Json::TypeError at a member that is not
    // an object.
    static Object& getOrCreateParent(Object& root, const std::string& path);
    static std::string getNameFromPath(const std::string& path);

    // Compact text by the writer of Common/Json.h, under the mutex.
    static std::string serialize(Object& object);
    static std::string serialize(Array& array);

    // The low 8 bits of each integer element into a new byte array (*buffer, the caller frees
    // it with delete[]); the count. An empty array gives 0 and leaves *buffer alone. A
    // non-array (with the assertion 'value.type() == array_type') or a non-integer element
    // throws Util::Json::TypeError and allocates nothing.
    static std::size_t arrayToBuffer(Value& value, unsigned char** buffer);

    // Deepest tree `convert` builds from JSON.
    static constexpr std::size_t kMaxTreeDepth = 2048;

    static std::mutex json_adapter_mtx_;
};

} // namespace Vivoda

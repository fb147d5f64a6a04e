// JSON decoder, second half: each value finds its place in the document by its element path,
// and the document is written as compact JSON text.
#include "libtbem/src/BTML.h"
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/JsonDecoder.h"
#include "libtbem/src/TimelineJsonFormatter.h"

namespace BTML
{

namespace
{
const char* const kJsonDecoderDocumentUnit = "libtbem/src/JsonDecoder";

using Util::Json::Value;

Value emptyObject()
{
    return Value::object();
}
} // namespace

void JsonDecoder::place(Value value, const std::string& path, bool repeat, std::size_t repeatPos,
                        bool blockOpen)
{
    const std::size_t d = path.rfind('.');
    const std::string_view whole = path;
    const std::string_view leafView = d == std::string::npos ? whole : whole.substr(d + 1);
    std::string_view parent;
    if (blockOpen)
        parent = whole;
    else if (d != std::string::npos)
        parent = whole.substr(0, d);

    Value* node = &mDocument;
    std::string& prefix = mPrefix;
    std::string& piece = mPiece;
    prefix.clear();
    bool arrayLevel = mArrays.count(prefix) != 0;
    bool newElement = repeat && repeatPos == 0;
    bool created = false;
    std::size_t start = 0;
    while (start <= parent.size()) {
        std::size_t dot = parent.find('.', start);
        if (dot == std::string::npos)
            dot = parent.size();
        if (dot > start) {
            piece.assign(parent.substr(start, dot - start));
            if (!prefix.empty())
                prefix += '.';
            prefix += piece;
            if (arrayLevel) {
                // This piece names the elements of the array just reached.
                arrayLevel = false;
                newElement = false;
            } else {
                arrayLevel = mArrays.count(prefix) != 0;
                const bool opens = repeat && prefix.size() == repeatPos;
                node = &getNode(*node, piece, arrayLevel, (arrayLevel && opens) || newElement, created);
                newElement = opens;
            }
        }
        start = dot + 1;
    }
    if (blockOpen || leafView == TmlDescriptor::TML_EXPLICIT_TAG)
        return;
    piece.assign(leafView);
    addValueToJson(std::move(value), *node, piece, arrayLevel, newElement, created);
}

Value& JsonDecoder::getNode(Value& node, const std::string& name, bool arrayLevel, bool newElement,
                            bool& created)
{
    created = false;
    try {
        if (node.is_null()) {
            node = Value::object();
            if (arrayLevel) {
                Value& array = node[name] = Value::array();
                array.push_back(emptyObject());
                created = true;
                return array.back();
            }
            return node[name] = emptyObject();
        }
        if (node.is_object()) {
            auto& object = node.get_ref<Util::Json::Object&>();
            auto it = object.find(name);
            if (it == object.end()) {
                if (arrayLevel) {
                    Value& array = object[name] = Value::array();
                    array.push_back(emptyObject());
                    created = true;
                    return array.back();
                }
                return object[name] = emptyObject();
            }
            Value& member = it->second;
            if (member.is_array()) {
                if (member.empty() || newElement) {
                    member.push_back(emptyObject());
                    created = true;
                }
                return member.back();
            }
            if (member.is_object())
                return member;
            if (member.is_null() && arrayLevel) {
                member = Value::array({Value(), emptyObject()});
                created = true;
                return member.back();
            }
            return node;
        }
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderDocumentUnit, __LINE__,
                     "TmlDecoder::getNode: not supported type in node  %s", name.c_str());
    } catch (...) {
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderDocumentUnit, __LINE__,
                     "TmlDecoder::getNode: Failed to get node for %s", name.c_str());
    }
    return node;
}

void JsonDecoder::addValueToJson(Value value, Value& node, const std::string& name, bool arrayLevel,
                                 bool newElement, bool nodeIsNew)
{
    try {
        if (node.is_null()) {
            if (newElement) {
                Value element = Value::object();
                element[name] = std::move(value);
                node = Value::array({std::move(element)});
            } else {
                node = Value::object();
                node[name] = std::move(value);
            }
            return;
        }
        if (node.is_object()) {
            auto& object = node.get_ref<Util::Json::Object&>();
            if (!newElement) {
                object[name] = std::move(value);
                return;
            }
            if (arrayLevel) {
                // The fresh array element becomes the value. When no element was made (the
                // array path holds something else), the value is kept as a member instead of
                // replacing an ancestor with other content.
                if (nodeIsNew)
                    node = std::move(value);
                else
                    object[name] = std::move(value);
                return;
            }
            auto it = object.find(name);
            if (it == object.end()) {
                if (value.is_null())
                    object[name] = Value();
                else
                    object[name] = Value::array({std::move(value)});
            } else if (it->second.is_array()) {
                it->second.push_back(std::move(value));
            } else if (it->second.is_null()) {
                it->second = Value::array({Value(), std::move(value)});
            }
            return;
        }
        if (node.is_array()) {
            if (newElement || node.empty() || !node.back().is_object()) {
                Value element = Value::object();
                element[name] = std::move(value);
                node.push_back(std::move(element));
            } else {
                node.back()[name] = std::move(value);
            }
            return;
        }
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderDocumentUnit, __LINE__,
                     "TmlDecoder::addValueToJson: not supported type");
    } catch (...) {
        btmlDebugOut(BTML_LOG_DEBUG, kJsonDecoderDocumentUnit, __LINE__,
                     "TmlDecoder::addValueToJson: Failed to set value for key %s", name.c_str());
    }
}

void JsonDecoder::get(std::ostream& os)
{
    TimelineJsonFormatter::embedNodes(mDescriptorSet, mDocument);
    Util::Json::write(mDocument, os);
    if (mDocument.is_object() || mDocument.is_array())
        mDocument.clear();
}

} // namespace BTML

// TML decoder, second half: the kept records become a property tree, and trees become TML text.
#include "libtbem/src/BtmlLog.h"
#include "libtbem/src/TextNum.h"
#include "libtbem/src/TmlDecoder.h"
#include "libtbem/src/XmlText.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <vector>

namespace BTML
{

using boost::property_tree::ptree;

namespace
{
const char* const kUnit = "libtbem/src/TmlDecoder";

void removeAll(std::string& text, const std::string& what)
{
    if (what.empty())
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t hit = text.find(what, start);
        if (hit == std::string::npos)
            break;
        out.append(text, start, hit - start);
        start = hit + what.size();
    }
    if (start == 0)
        return;
    out.append(text, start, std::string::npos);
    text.swap(out);
}

// Whether any text in the tree holds something XML cannot carry. Iterative: trees from
// other callers may be deep.
bool treeTextOk(const ptree& tree)
{
    std::vector<const ptree*> stack{&tree};
    while (!stack.empty()) {
        const ptree* node = stack.back();
        stack.pop_back();
        if (!XmlText::isText(node->data()))
            return false;
        for (const auto& child : *node)
            stack.push_back(&child.second);
    }
    return true;
}

void fixTreeText(ptree& tree)
{
    std::vector<ptree*> stack{&tree};
    while (!stack.empty()) {
        ptree* node = stack.back();
        stack.pop_back();
        if (!XmlText::isText(node->data()))
            node->data() = XmlText::fixText(node->data());
        for (auto& child : *node)
            stack.push_back(&child.second);
    }
}

// The XML text of a tree, marker tags still in place. Throws what the writer throws.
std::string writeXml(const ptree& tree)
{
    std::ostringstream stream;
    const boost::property_tree::xml_writer_settings<std::string> settings('\t', 1, "utf-8");
    if (treeTextOk(tree)) {
        boost::property_tree::write_xml(stream, tree, settings);
    } else {
        ptree fixed = tree;
        fixTreeText(fixed);
        boost::property_tree::write_xml(stream, fixed, settings);
    }
    return stream.str();
}

// Appends the non-empty '.'-separated pieces of path to joined, as setNodeForPath names them.
void appendPieces(std::string& joined, const std::string& path)
{
    for (std::size_t s = 0; s <= path.size();) {
        std::size_t e = path.find('.', s);
        if (e == std::string::npos)
            e = path.size();
        if (e > s) {
            if (!joined.empty())
                joined += '.';
            joined.append(path, s, e - s);
        }
        s = e + 1;
    }
}

void removeMarkerTags(std::string& text)
{
    removeAll(text, "<" + TmlDescriptor::TML_EXPLICIT_TAG + ">");
    removeAll(text, "</" + TmlDescriptor::TML_EXPLICIT_TAG + ">");
}
} // namespace

ptree* TmlDecoder::getNodeForPath(const std::string& path) const
{
    auto it = mNodes.find(path);
    return it == mNodes.end() ? nullptr : it->second;
}

void TmlDecoder::forgetBelow(const std::string& prefix)
{
    auto it = mNodes.lower_bound(prefix);
    while (it != mNodes.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = mNodes.erase(it);
}

ptree* TmlDecoder::setNodeForPath(ptree* node, const std::string& path, const std::string& prefix)
{
    std::string current = prefix;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string::npos)
            dot = path.size();
        if (dot > start) {
            const std::string piece = path.substr(start, dot - start);
            auto it = node->push_back(ptree::value_type(piece, ptree()));
            node = &it->second;
            if (!current.empty())
                current += '.';
            current += piece;
            mNodes[current] = node;
        }
        start = dot + 1;
    }
    // The new element is now the newest of its path: what was recorded below the element it
    // replaces no longer receives chunks.
    forgetBelow(current + ".");
    return node;
}

void TmlDecoder::setValue(ptree* node, const std::string& name, const ChunkData& chunk,
                          const std::string& nodePath)
{
    if (node == nullptr || name.empty())
        return;
    const bool single = !chunk.mRepeat && name != TmlDescriptor::TML_EXPLICIT_TAG;
    if (chunk.mAttributeKey.empty()) {
        std::string value = chunk.mValue;
        // A time chunk without payload has no count to convert: its element stays empty.
        if (value.empty())
            ;
        else if (isTimeFormat(chunk.mFormat))
            value = iso8601TimeConversion(chunk.mValue, chunk.mFormat);
        else if (isTimeFormat(chunk.mReferenceFormat))
            value = iso8601TimeConversion(chunk.mValue, chunk.mReferenceFormat);
        if (single) {
            auto it = node->find(name);
            if (it != node->not_found()) {
                it->second.data() = std::move(value);
                return;
            }
        }
        node->push_back(ptree::value_type(name, ptree(std::move(value))));
        return;
    }
    ptree element;
    element.put(chunk.mAttributeKey, chunk.mAttributeValue);
    if (single) {
        auto it = node->find(name);
        if (it != node->not_found()) {
            it->second = std::move(element);
            // Its children are gone: no later chunk may be placed into them.
            std::string below = nodePath;
            if (!below.empty())
                below += '.';
            below += name;
            below += '.';
            forgetBelow(below);
            return;
        }
    }
    node->push_back(ptree::value_type(name, std::move(element)));
}

ptree TmlDecoder::getData()
{
    ptree tree;
    mNodes.clear();
    std::vector<std::string> open;
    for (const ChunkData& chunk : mChunks) {
        if (chunk.mTagCloser) {
            std::int32_t count = 0;
            if (!TextNum::wholeInt32(chunk.mValue, count))
                continue;
            for (unsigned n = static_cast<std::uint8_t>(count); n > 0 && !open.empty(); --n) {
                mNodes.erase(open.back());
                open.pop_back();
            }
            continue;
        }
        const std::string& p = chunk.mPath;
        const std::size_t d = p.rfind('.');
        std::string name;
        std::string start;
        if (chunk.mBlockOpen) {
            start = p;
            open.push_back(start);
        } else {
            name = d == std::string::npos ? p : p.substr(d + 1);
            if (d != std::string::npos)
                start = chunk.mRepeat ? p.substr(0, chunk.mRepeatPos) : p.substr(0, d);
        }

        ptree* found = nullptr;
        for (;;) {
            auto it = mNodes.find(start);
            if (it != mNodes.end()) {
                found = it->second;
                break;
            }
            const std::size_t cut = start.rfind('.');
            if (cut == std::string::npos)
                break;
            start.erase(cut);
        }

        ptree* node;
        std::string nodePath;
        if (found != nullptr) {
            std::string rest = start.size() >= p.size() ? std::string() : p.substr(start.size() + 1);
            const std::size_t restDot = rest.rfind('.');
            if (restDot != std::string::npos || chunk.mBlockOpen) {
                if (restDot != std::string::npos)
                    rest.erase(restDot);
                node = setNodeForPath(found, rest, start);
                nodePath = start;
                appendPieces(nodePath, rest);
            } else {
                node = found;
                nodePath = start;
            }
        } else {
            const std::string parent =
                chunk.mBlockOpen ? p : (d == std::string::npos ? std::string() : p.substr(0, d));
            node = setNodeForPath(&tree, parent, std::string());
            appendPieces(nodePath, parent);
        }
        setValue(node, name, chunk, nodePath);
    }
    return tree;
}

bool TmlDecoder::writeTml(std::ostream& os)
{
    std::string text;
    try {
        text = writeXml(getData());
    } catch (...) {
        btmlDebugOut(BTML_LOG_ERROR, kUnit, __LINE__,
                     "TmlDecoder::treeToStr: Failed to generate string from the decoded tree");
        return false;
    }
    removeMarkerTags(text);
    os << text;
    return true;
}

void TmlDecoder::get(std::ostream& os)
{
    if (!writeTml(os))
        os.setstate(std::ios::failbit);
}

std::string TmlDecoder::treeToStr(const ptree& tree)
{
    std::string text;
    try {
        text = writeXml(tree);
    } catch (...) {
        btmlDebugOut(BTML_LOG_ERROR, kUnit, __LINE__,
                     "TmlDecoder::treeToStr: Failed to generate string from the decoded tree");
        return std::string();
    }
    removeMarkerTags(text);
    return text;
}

} // namespace BTML

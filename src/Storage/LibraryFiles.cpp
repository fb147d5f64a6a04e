/*
 * Reads and writes the storage library's XML files and provides small path and time helpers. XML
 * is read whole, checked for nesting depth and only then parsed. Writing first checks that the
 * tree's depth and every element and attribute key can be read back. NUL characters are then
 * dropped from values before the text goes out through an atomic file write. pruneUnwritable
 * removes unwritable keys instead of refusing the tree. confine maps a candidate path into a root
 * directory and answers with an empty path on any refusal.
 */
#include "Storage/LibraryFiles.h"

#include "Common/AtomicFile.h"
#include "Common/DateTime.h"
#include "Common/SafePath.h"
#include "Common/TimeText.h"
#include "Common/XmlRead.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Vermila::StorageFiles
{

namespace fs = boost::filesystem;
namespace px = boost::property_tree::xml_parser;

namespace
{

// The XML reader and the tree recurse once per nesting level; the library's files are a few
// levels deep, so anything deeper than this is refused before it is parsed, and never written.
constexpr std::size_t kMaxXmlDepth = Util::kMaxXmlDepth;

} // namespace

ptree readXml(const fs::path& file, bool trim)
{
    // Opened in binary mode so the depth check sees the bytes unchanged. Open and read failures
    // throw std::runtime_error, and parse errors come from read_xml.
    std::ifstream in(file.string(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open file " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Only a hard read error counts here. An empty file gives empty text, which the parser then
    // judges.
    if (in.bad())
        throw std::runtime_error("cannot read file " + file.string());
    return readXmlText(text.str(), trim);
}

ptree readXmlText(const std::string& text, bool trim)
{
    // The depth is checked on the raw text before read_xml recurses into it.
    Util::checkXmlDepth(text, kMaxXmlDepth);
    std::istringstream in(text);
    ptree tree;
    px::read_xml(in, tree, trim ? px::trim_whitespace : 0);
    return tree;
}

namespace
{

bool isNameStart(unsigned char c)
{
    // Every byte from 0x80 up passes, so UTF-8 multibyte names are accepted without decoding.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

} // namespace

bool isXmlName(const std::string& name)
{
    if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0])))
        return false;
    // The loop checks the first character again. Digits, '-' and '.' are allowed only after it, so
    // "2x" fails and "x-2" passes.
    for (unsigned char c : name)
        if (!isNameStart(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

namespace
{

// The property tree's writer puts keys into the document unchecked; a key that is no XML name
// would give a file that no reader (ours included) accepts, which for the index means losing
// every record on the next load. Such a tree is refused before anything is written.
void checkWritable(const ptree& root)
{
    // What is written must load again: a tree deeper than the reader takes would cost the
    // whole file at the next start.
    if (Util::xmlTreeDepth(root) > kMaxXmlDepth)
        throw std::runtime_error("XML nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
    // Walks the tree with an explicit stack instead of recursion.
    std::vector<const ptree*> pending{&root};
    while (!pending.empty()) {
        const ptree* node = pending.back();
        pending.pop_back();
        for (const auto& child : *node) {
            const std::string& key = child.first;
            if (key == "<xmlattr>") {
                // Only attribute names are checked; attribute values are not descended into.
                for (const auto& attr : child.second)
                    if (!isXmlName(attr.first))
                        throw std::runtime_error("attribute name not writable as XML: '" + attr.first + "'");
                continue;
            }
            if (key == "<xmlcomment>" || key == "<xmltext>")
                continue;
            if (!isXmlName(key))
                throw std::runtime_error("element name not writable as XML: '" + key + "'");
            pending.push_back(&child.second);
        }
    }
}

} // namespace

// Instead of throwing, each bad attribute or element is erased and counted. An erased element
// counts as one, whatever its subtree holds. Depth is not checked here.
std::size_t pruneUnwritable(ptree& root)
{
    std::size_t pruned = 0;
    std::vector<ptree*> pending{&root};
    while (!pending.empty()) {
        ptree* node = pending.back();
        pending.pop_back();
        for (auto it = node->begin(); it != node->end();) {
            const std::string& key = it->first;
            bool keep = true;
            if (key == "<xmlattr>") {
                for (auto attr = it->second.begin(); attr != it->second.end();) {
                    if (isXmlName(attr->first)) {
                        ++attr;
                    } else {
                        // erase returns the next position, so the loop goes on without skipping.
                        attr = it->second.erase(attr);
                        ++pruned;
                    }
                }
            } else if (key != "<xmlcomment>" && key != "<xmltext>") {
                keep = isXmlName(key);
            }
            if (keep) {
                // Attribute groups were already handled above and are not pushed.
                if (key != "<xmlattr>")
                    pending.push_back(&it->second);
                ++it;
            } else {
                it = node->erase(it);
                ++pruned;
            }
        }
    }
    return pruned;
}

bool isWritable(const ptree& tree)
{
    try {
        // Both the depth refusal and the name refusal surface here as std::exception.
        checkWritable(tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace
{

bool holdsNul(const ptree& root)
{
    std::vector<const ptree*> pending{&root};
    while (!pending.empty()) {
        const ptree* node = pending.back();
        pending.pop_back();
        // The data of every node is checked, including attribute and text nodes.
        if (node->data().find('\0') != std::string::npos)
            return true;
        for (const auto& child : *node)
            pending.push_back(&child.second);
    }
    return false;
}

// XML has no form for a NUL character (the reader would stop there and the file would be lost
// on the next load); NULs, such as the padding of fixed-size device fields, are left out.
ptree withoutNul(const ptree& root)
{
    // Works on a copy, so the caller's tree stays as it is. xmlText makes it only when holdsNul
    // found a NUL.
    ptree copy = root;
    std::vector<ptree*> pending{&copy};
    while (!pending.empty()) {
        ptree* node = pending.back();
        pending.pop_back();
        std::string text = node->data();
        if (text.find('\0') != std::string::npos) {
            text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
            node->put_value(text);
        }
        for (auto& child : *node)
            pending.push_back(&child.second);
    }
    return copy;
}

} // namespace

std::string xmlText(const ptree& tree)
{
    // Throws before any text is produced, so a refused tree never reaches the file.
    checkWritable(tree);
    std::ostringstream out;
    // One tab per nesting level, with UTF-8 named in the declaration.
    const auto settings = px::xml_writer_make_settings<std::string>('\t', 1, "utf-8");
    if (holdsNul(tree))
        px::write_xml(out, withoutNul(tree), settings);
    else
        px::write_xml(out, tree, settings);
    if (!out)
        throw std::runtime_error("XML writer failed");
    return out.str();
}

void writeXmlAtomically(const fs::path& file, const ptree& tree)
{
    Util::writeFileAtomically(std::filesystem::path(file.string()), xmlText(tree));
}

void writeBytesAtomically(const fs::path& file, const void* data, std::size_t size)
{
    // A null `data` writes an empty file whatever `size` says.
    Util::writeFileAtomically(std::filesystem::path(file.string()),
                              std::string_view(static_cast<const char*>(data), data ? size : 0));
}

std::string safeName(const std::string& text)
{
    return Util::safeFileName(text);
}

fs::path confine(const fs::path& root, const fs::path& candidate)
{
    // An empty result means refusal in every case.
    if (root.empty() || candidate.empty())
        return {};
    std::string text = candidate.string();
    if (text.find('\0') != std::string::npos)
        return {};
    try {
        std::filesystem::path r = std::filesystem::absolute(std::filesystem::path(root.string()));
        std::filesystem::path c(text);
        std::filesystem::path rel;
        // An absolute candidate must already lie lexically within the root. It is then made
        // relative and joined again through confinedPath, the same as a relative one.
        if (c.is_absolute()) {
            std::filesystem::path n = c.lexically_normal();
            if (!Util::isLexicallyWithin(r, n))
                return {};
            rel = n.lexically_relative(r.lexically_normal());
        } else {
            rel = c;
        }
        std::filesystem::path joined = Util::confinedPath(r, rel);
        // A candidate that comes out as the root itself, such as ".", is refused.
        if (joined.lexically_normal() == r.lexically_normal())
            return {};
        return fs::path(joined.string());
    } catch (const std::exception&) {
        return {};
    }
}

void putFirst(ptree& node, const ptree::value_type& empty, const std::string& value)
{
    // Only the first child with this key is set, and further children with the same key are left
    // alone. The key is matched as one name and is not split on '.' the way ptree::put splits a
    // path.
    const auto it = node.find(empty.first);
    if (it == node.not_found())
        node.push_back(empty)->second.put_value(value);
    else
        it->second.put_value(value);
}

void putFirst(ptree& node, const std::string& key, const std::string& value)
{
    putFirst(node, ptree::value_type(key, ptree()), value);
}

std::optional<boost::posix_time::ptime> parseIsoTime(const std::string& text)
{
    return Util::TryStringToTime(text);
}

std::string nowUtcText()
{
    // second_clock gives whole seconds only.
    return Util::TimeToString(boost::posix_time::second_clock::universal_time(), true);
}

std::string nowLocalText()
{
    return Util::TimeToString(boost::posix_time::second_clock::local_time(), true);
}

} // namespace Vermila::StorageFiles

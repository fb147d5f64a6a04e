/*
 * Protects Boost's XML reader against very deep nesting. Scanner walks the text iteratively,
 * tracking the open-element depth and the deepest level reached. checkXmlDepth turns a depth past
 * the bound into XmlDepthError, and readXml runs that check on the whole text before read_xml
 * parses it. xmlTreeDepth measures a tree that is already built, counting only element children.
 */
#include "Common/XmlRead.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

namespace Util
{

namespace
{

// The reader's character classes (NUL ends its text).
bool isSpace(char c)
{
    // Only these four count as blanks; a form feed, for example, is a name character.
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

bool isNodeNameChar(char c)
{
    return c != '\0' && !isSpace(c) && c != '/' && c != '>' && c != '?';
}

bool isAttributeNameChar(char c)
{
    return isNodeNameChar(c) && c != '<' && c != '=' && c != '!';
}

// Follows the reader's grammar over the text; every method returns false where the reader
// would stop with an error (the scan then ends too).
class Scanner
{
  public:
    Scanner(std::string_view text, std::size_t maxDepth) : mText(text), mMax(maxDepth) {}

    // Deepest nesting seen; stops early once it passes the bound.
    std::size_t run()
    {
        // Skips a UTF-8 byte order mark at the very start.
        if (mText.substr(0, 3) == "\xEF\xBB\xBF")
            mPos = 3;
        for (;;) {
            skipSpace();
            // at() reads past the end as '\0', so the end of the text and an embedded NUL both end
            // the scan here.
            if (at() == '\0')
                return mDeepest;
            if (at() != '<')
                return mDeepest;
            ++mPos;
            if (!node())
                return mDeepest;
            // Inside an element: contents until its closing tag, iteratively for every level.
            while (mDepth > 0) {
                // Checked before every step, so a deep text stops as soon as the bound is passed.
                // Each step raises mDeepest by at most one, so an exceeded scan returns exactly
                // maxDepth + 1.
                if (mDeepest > mMax)
                    return mDeepest;
                if (!contents())
                    return mDeepest;
            }
        }
    }

    std::size_t errorLine() const
    {
        std::size_t line = 1;
        for (std::size_t i = 0; i < mPos && i < mText.size(); ++i)
            if (mText[i] == '\n')
                ++line;
        return line;
    }

  private:
    char at(std::size_t ahead = 0) const { return mPos + ahead < mText.size() ? mText[mPos + ahead] : '\0'; }

    void skipSpace()
    {
        while (isSpace(at()))
            ++mPos;
    }

    // The terminator must come before any NUL. If it is missing, the scan fails and mPos stays
    // put.
    bool skipPast(std::string_view end)
    {
        const std::size_t found = mText.find(end, mPos);
        const std::size_t nul = mText.find('\0', mPos);
        if (found == std::string_view::npos || (nul != std::string_view::npos && nul < found))
            return false;
        mPos = found + end.size();
        return true;
    }

    bool startsWith(std::string_view s) const { return mText.substr(mPos, s.size()) == s; }

    // After '<' at any level: one node. An element that stays open raises the depth.
    bool node()
    {
        if (at() == '?') {
            ++mPos;
            return skipPast("?>");
        }
        if (at() == '!') {
            if (startsWith("!--")) {
                mPos += 3;
                return skipPast("-->");
            }
            if (startsWith("![CDATA[")) {
                mPos += 8;
                return skipPast("]]>");
            }
            // The keyword must be followed by a blank, which the 9 also consumes. Any other "<!"
            // form is skipped to its first '>'.
            if (startsWith("!DOCTYPE") && isSpace(at(8))) {
                mPos += 9;
                return doctype();
            }
            ++mPos;
            return skipPast(">");
        }
        return element();
    }

    bool doctype()
    {
        while (at() != '>') {
            if (at() == '\0')
                return false;
            // Brackets are counted, so a '>' inside an internal subset, as in "<!DOCTYPE a
            // [<!ENTITY x 'y'>]>", does not end the declaration.
            if (at() == '[') {
                ++mPos;
                int depth = 1;
                while (depth > 0) {
                    const char c = at();
                    if (c == '\0')
                        return false;
                    if (c == '[')
                        ++depth;
                    else if (c == ']')
                        --depth;
                    ++mPos;
                }
            } else {
                ++mPos;
            }
        }
        ++mPos;
        return true;
    }

    bool element()
    {
        const std::size_t nameStart = mPos;
        while (isNodeNameChar(at()))
            ++mPos;
        // An empty name, as in "< a>", fails.
        if (mPos == nameStart)
            return false;
        skipSpace();
        // Each attribute is a name, '=' and a quoted value, with blanks allowed around the '='.
        // The value may hold anything except its own quote and NUL.
        while (isAttributeNameChar(at())) {
            while (isAttributeNameChar(at()))
                ++mPos;
            skipSpace();
            if (at() != '=')
                return false;
            ++mPos;
            skipSpace();
            const char quote = at();
            if (quote != '\'' && quote != '"')
                return false;
            ++mPos;
            while (at() != quote) {
                if (at() == '\0')
                    return false;
                ++mPos;
            }
            ++mPos;
            skipSpace();
        }
        if (at() == '>') {
            ++mPos;
            // Only '>' leaves the element open; contents() lowers the depth at its closing tag.
            ++mDepth;
            mDeepest = std::max(mDeepest, mDepth);
            return true;
        }
        if (at() == '/' && at(1) == '>') {
            // An empty element is a level of the tree too, though the reader does not recurse.
            mPos += 2;
            mDeepest = std::max(mDeepest, mDepth + 1);
            return true;
        }
        return false;
    }

    // One step inside an open element: text, a child node or the closing tag.
    bool contents()
    {
        for (;;) {
            const char c = at();
            if (c == '\0')
                return false;
            // Text bytes are skipped one at a time.
            if (c != '<') {
                ++mPos;
                continue;
            }
            if (at(1) == '/') {
                mPos += 2;
                while (isNodeNameChar(at()))
                    ++mPos;
                skipSpace();
                if (at() != '>')
                    return false;
                ++mPos;
                --mDepth;
                return true;
            }
            // Comments, CDATA, instructions and child elements inside an element all go through
            // node(); only an opening tag raises mDepth.
            ++mPos;
            return node();
        }
    }

    // A view, not a copy: the text must outlive the Scanner.
    std::string_view mText;
    std::size_t mMax;
    std::size_t mPos = 0;
    std::size_t mDepth = 0;
    std::size_t mDeepest = 0;
};

} // namespace

// The message names the bound and the line; the line is also kept in mLine.
XmlDepthError::XmlDepthError(std::size_t maxDepth, std::size_t line)
    : std::runtime_error("XML nested deeper than " + std::to_string(maxDepth) + " levels (line " +
                         std::to_string(line) + ")"),
      mLine(line)
{
}

std::size_t xmlNestingDepth(std::string_view text, std::size_t maxDepth)
{
    // Malformed text ends the scan with the depth reached so far.
    return Scanner(text, maxDepth).run();
}

void checkXmlDepth(std::string_view text, std::size_t maxDepth)
{
    Scanner scanner(text, maxDepth);
    // The line is where the scan stopped, just after the first tag that went too deep.
    if (scanner.run() > maxDepth)
        throw XmlDepthError(maxDepth, scanner.errorLine());
}

void readXml(std::istream& in, boost::property_tree::ptree& tree, int flags, std::size_t maxDepth)
{
    // As the reader itself does: the buffer is read whole, and a stream that is not good (one
    // that failed to open, say) is a read error.
    std::string text((std::istreambuf_iterator<char>(in.rdbuf())), std::istreambuf_iterator<char>());
    if (!in.good())
        throw boost::property_tree::xml_parser::xml_parser_error("read error", std::string(), 0);
    // Checked before parsing, so too-deep text throws XmlDepthError and `tree` is never touched.
    checkXmlDepth(text, maxDepth);
    std::istringstream parse(std::move(text));
    boost::property_tree::read_xml(parse, tree, flags);
}

void readXml(const std::string& file, boost::property_tree::ptree& tree, int flags, std::size_t maxDepth)
{
    // Binary mode passes the bytes to the scanner unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw boost::property_tree::xml_parser::xml_parser_error("cannot open file", file, 0);
    readXml(in, tree, flags, maxDepth);
}

std::size_t xmlTreeDepth(const boost::property_tree::ptree& tree)
{
    std::size_t deepest = 0;
    // An explicit stack instead of recursion, so the tree's depth does not grow the call stack.
    std::vector<std::pair<const boost::property_tree::ptree*, std::size_t>> pending{{&tree, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        // The root is depth 0, so an empty tree gives 0.
        deepest = std::max(deepest, depth);
        for (const auto& child : *node) {
            // Attribute, comment and text children are not levels: reading <a x="1"/> gives root,
            // then a, then <xmlattr>, and the depth is 1.
            if (child.first == "<xmlattr>" || child.first == "<xmlcomment>" || child.first == "<xmltext>")
                continue;
            pending.emplace_back(&child.second, depth + 1);
        }
    }
    return deepest;
}

} // namespace Util

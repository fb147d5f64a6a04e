// Reading XML from outside (configuration files, the data directory's index and logs) with a
// bound on element nesting.
//
// The property tree's XML reader, its tree conversion and the tree's destructor all recurse once
// per element level, so a document nested some ten thousand levels deep overflows the stack. The
// text is therefore scanned first by the same grammar the reader uses (comments, CDATA,
// processing instructions, DOCTYPE subsets and quoted attribute values cannot open or close an
// element), and a document nested deeper than the bound is refused before the reader sees it.
// A document the scan cannot follow is left to the reader, which stops at the same place with
// its own error before it has gone any deeper.
//
// Threading: no shared state; callable from any thread.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Util
{

// Element nesting accepted by default, for every document read or written. What the library and
// the codec write stays far below it (the codec's element paths end at 128 levels too).
inline constexpr std::size_t kMaxXmlDepth = 128;

// Thrown for a document nested deeper than the bound; what() starts with
// "XML nested deeper than <n> levels".
class XmlDepthError : public std::runtime_error
{
  public:
    XmlDepthError(std::size_t maxDepth, std::size_t line);
    std::size_t line() const { return mLine; }

  private:
    std::size_t mLine;
};

// Deepest element nesting of `text` as the reader would build it (an element inside the root
// element is level 2, empty elements included). Stops at the first point the reader would
// refuse, or as soon as the depth passes `maxDepth`, whichever comes first.
std::size_t xmlNestingDepth(std::string_view text, std::size_t maxDepth);

// Throws XmlDepthError when `text` nests elements deeper than `maxDepth`.
void checkXmlDepth(std::string_view text, std::size_t maxDepth = kMaxXmlDepth);

// boost::property_tree::read_xml with the nesting bound: reads the whole stream, checks it,
// then parses it with `flags` (the reader's own flags, e.g. trim_whitespace). Throws what the
// reader throws, and XmlDepthError.
void readXml(std::istream& in, boost::property_tree::ptree& tree, int flags = 0,
             std::size_t maxDepth = kMaxXmlDepth);
// The same for a file; a file that cannot be opened throws the reader's error.
void readXml(const std::string& file, boost::property_tree::ptree& tree, int flags = 0,
             std::size_t maxDepth = kMaxXmlDepth);

// Element nesting of a tree as the writer would put it into a document ("<xmlattr>",
// "<xmlcomment>" and "<xmltext>" children add no level). Iterative.
std::size_t xmlTreeDepth(const boost::property_tree::ptree& tree);

} // namespace Util

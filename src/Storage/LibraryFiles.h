// File helpers private to the log library: XML reading and writing in the index's format,
// atomic replacement of files, names built from device data, and confinement of paths to the
// data directory. Not for use outside src/Storage.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <optional>
#include <string>

namespace Vermila::StorageFiles
{

using boost::property_tree::ptree;

// Puts `value` into the first child named `key`, appending the child when missing; children of
// an existing node stay.
void putFirst(ptree& node, const std::string& key, const std::string& value);
// The same for a key written with every log: a missing child is appended as a copy of `empty`
// (the key without data or children, made once), which saves building the child and the pair.
void putFirst(ptree& node, const ptree::value_type& empty, const std::string& value);

// Reads an XML file into a new tree; throws the reader's error (also for a missing file).
// With trim, texts lose leading and trailing whitespace and inner runs become one space.
ptree readXml(const boost::filesystem::path& file, bool trim);
// Parses XML text (same rules as readXml).
ptree readXmlText(const std::string& text, bool trim);
// Whether a key can be written as an element or attribute name.
bool isXmlName(const std::string& name);
// Whether every key below the tree can be written (xmlText refuses a tree that cannot).
bool isWritable(const ptree& tree);
// Removes every element and attribute whose name cannot be written (the lenient reader accepts
// some); returns how many were removed.
std::size_t pruneUnwritable(ptree& tree);
// The tree as XML text (NUL characters of texts are left out: XML cannot carry them): declaration with
// encoding "utf-8", one tab per level.
std::string xmlText(const ptree& tree);
// Throws std::runtime_error for a key that is no XML name.
// Writes the tree as XML text to a temporary file beside `file` and renames it into place.
// Throws std::runtime_error with the reason on failure; the old file is then untouched.
void writeXmlAtomically(const boost::filesystem::path& file, const ptree& tree);
// The same for raw bytes.
void writeBytesAtomically(const boost::filesystem::path& file, const void* data, std::size_t size);

// A text from a device or a server made safe as one file-name component.
std::string safeName(const std::string& text);
// `candidate` made absolute against `root` and normalised; empty when it does not lie inside
// `root` (root itself does not count as inside).
boost::filesystem::path confine(const boost::filesystem::path& root,
                                const boost::filesystem::path& candidate);

// Util::StringToTime of the text; none when it cannot be read.
std::optional<boost::posix_time::ptime> parseIsoTime(const std::string& text);

// Current time texts "%Y-%m-%dT%H:%M:%S", whole seconds.
std::string nowUtcText();
std::string nowLocalText();

} // namespace Vermila::StorageFiles

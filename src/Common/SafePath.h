// Turning outside text into file names, and keeping joined paths inside their root.
//
// Any string that comes from a device or a server (a device name, a serial number, a file name
// in a listing, a server's id) goes through `safeFileName` before it becomes a path component,
// and every path built below a directory the library owns goes through `confinedPath`.
#pragma once

#include "Common/Exceptions.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace Util
{

// Thrown by confinedPath when the joined path would leave its root. what() names both paths.
class PathEscapeError : public VermilaException
{
  public:
    explicit PathEscapeError(std::string message) : VermilaException(std::move(message)) {}
};

// Longest component safeFileName returns, in bytes. Leaves room below the usual 255-byte
// NAME_MAX for a suffix such as ".tmpXXXXXX" or ".xml".
inline constexpr std::size_t kMaxSafeFileName = 200;

// One file-name component made from arbitrary bytes. The result:
//  - contains only ASCII letters, digits, ' ', and the marks - _ . , + = @ ~ ( ) ! # $ & ' ; [ ]
//    { }, plus '%' escapes of the form %XX (upper-case hex) for every other byte, '%' included;
//  - never is "", "." or ".." and never begins with '.' or ' ', never ends with '.' or ' '
//    (such a dot or blank is escaped), so it is neither hidden nor trimmed on FAT/Windows;
//  - never is a reserved DOS device name (CON, PRN, AUX, NUL, COM1..9, LPT1..9 with any
//    extension): the first letter of such a name is escaped;
//  - is at most kMaxSafeFileName bytes.
// The encoding is reversible by decodeFileName, except for names whose encoding is longer than
// kMaxSafeFileName: those are cut at an escape boundary and get "~" and 16 hexadecimal digits of
// a 64-bit FNV-1a hash of the whole input, so distinct long names stay distinct. The empty
// string becomes "%" (and decodes back to "").
std::string safeFileName(std::string_view text);

// Reverses safeFileName. A '%' not followed by two hexadecimal digits stays as it is.
std::string decodeFileName(std::string_view name);

// Joins `relative` below `root` and returns the joined path, lexically normalised. Throws
// PathEscapeError when
//  - `relative` is absolute, has a root name, or contains a NUL character;
//  - after lexical normalisation the result is not `root` itself or below it ("..", "a/../..");
//  - the part of the result that exists on disk, with symbolic links resolved, is not below
//    `root` with its own links resolved (a link inside the root that points outside).
// The link check sees the file system as it is at the call: a link made inside the root
// afterwards is not caught, so roots must not be writable by anyone the caller does not trust.
// `relative` may hold several components ("2024/track.fit"); an empty `relative` yields the root.
// The root itself need not exist.
std::filesystem::path confinedPath(const std::filesystem::path& root, const std::filesystem::path& relative);

// True when `path`, lexically normalised, is `root` or lies below it. No file-system access.
bool isLexicallyWithin(const std::filesystem::path& root, const std::filesystem::path& path);

} // namespace Util

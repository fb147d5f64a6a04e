/*
 * Pins three helpers. safeFileName percent-encodes any name into one file-name component, and
 * decodeFileName reverses that. confinedPath joins a relative path to a root and throws
 * PathEscapeError when the result leaves the root, lexically or through a symbolic link. Cases
 * that touch the file system run in fresh temporary directories.
 */
#include "Common/SafePath.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Util::confinedPath;
using Util::decodeFileName;
using Util::PathEscapeError;
using Util::safeFileName;

namespace
{

// A fresh directory per test, removed afterwards.
class TempDir : public TestSupport::TempDir
{
  public:
    TempDir() : TestSupport::TempDir("zib-safepath-") {}
};

// True when every byte is printable ASCII, excluding the path separators and the characters
// reserved in Windows names.
bool onlySafeBytes(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|')
            return false;
    return true;
}

} // namespace

TEST(SafeFileName, HostileNamesTable)
{
    const std::string longName(1000, 'x');
    const std::string longSlashes(300, '/');
    struct Case {
        std::string in;
        std::string expect; // empty: only the general properties are checked
    };
    // Escapes are %XX with upper-case hex. Besides unsafe bytes, the encoder escapes a leading dot
    // or space, a trailing dot or space, the % itself, and the first letter of a reserved device
    // name even with an extension, but not of CONSOLE. So "trailing. " keeps its dot, which is no
    // longer last. The empty name becomes a lone %, which decodes back to empty.
    const Case cases[] = {
        {"Forerunner 945", "Forerunner 945"},
        {"../../x", "%2E.%2F..%2Fx"},
        {"a/b", "a%2Fb"},
        {"a\\b", "a%5Cb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {".hidden", "%2Ehidden"},
        {"trailing. ", "trailing.%20"},
        {" lead", "%20lead"},
        {"", "%"},
        {std::string("a\0b", 3), "a%00b"},
        {"tab\there\nline\x7f", "tab%09here%0Aline%7F"},
        {"100%", "100%25"},
        {"C:evil", "C%3Aevil"},
        {"con", "%63on"},
        {"LPT1.txt", "%4CPT1.txt"},
        {"CONSOLE", "CONSOLE"},
        {"J\xC3\xBCrgen", "J%C3%BCrgen"},
        {"a*b?c\"d<e>f|g", "a%2Ab%3Fc%22d%3Ce%3Ef%7Cg"},
        {longName, ""},
        {longSlashes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.size() > 40 ? "long name" : c.in);
        const std::string out = safeFileName(c.in);
        if (!c.expect.empty()) {
            EXPECT_EQ(out, c.expect);
        }
        // These properties hold for every input, including the long ones whose exact output is not
        // pinned.
        EXPECT_FALSE(out.empty());
        EXPECT_NE(out, ".");
        EXPECT_NE(out, "..");
        EXPECT_NE(out.front(), '.');
        EXPECT_NE(out.back(), '.');
        EXPECT_NE(out.back(), ' ');
        EXPECT_LE(out.size(), Util::kMaxSafeFileName);
        EXPECT_TRUE(onlySafeBytes(out)) << out;
        if (!c.expect.empty()) {
            EXPECT_EQ(decodeFileName(out), c.in) << "the encoding is reversible";
        }
        // The component joins to a path directly below the root, whatever the input.
        const fs::path root = "/data/root";
        // Normalizing root joined with the output must give a direct child of the root, so the
        // component can neither climb out nor add a directory level.
        const fs::path joined = (root / out).lexically_normal();
        EXPECT_EQ(joined.parent_path(), root);
        EXPECT_NO_THROW(confinedPath(root, out));
    }
}

// Both names encode to the same run of %2F escapes and differ only beyond the length limit. The
// outputs must still differ, repeat on a second call and be creatable as files.
TEST(SafeFileName, LongNamesStayDistinctAndCreatable)
{
    const std::string a = "x" + std::string(500, '/') + "a";
    const std::string b = "x" + std::string(500, '/') + "b";
    const std::string ea = safeFileName(a);
    const std::string eb = safeFileName(b);
    EXPECT_NE(ea, eb);
    EXPECT_EQ(ea.size(), Util::kMaxSafeFileName - 2) << "cut before an escape, not inside it";
    EXPECT_EQ(safeFileName(a), ea) << "stable";
    TempDir dir;
    std::ofstream(dir.path() / ea) << "x";
    EXPECT_TRUE(fs::exists(dir.path() / ea));
}

TEST(SafeFileName, RoundTripsEveryByte)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    for (std::size_t i = 0; i < all.size(); i += 50) {
        const std::string part = all.substr(i, 50);
        EXPECT_EQ(decodeFileName(safeFileName(part)), part);
    }
    EXPECT_EQ(decodeFileName("a%zzb%4"), "a%zzb%4") << "malformed escapes stay as they are";
}

TEST(ConfinedPath, HostileRelativePathsTable)
{
    struct Case {
        std::string rel;
        bool ok;
        std::string expect; // relative to the root, when ok
    };
    // A .. that stays inside the root is allowed. Climbing above it, an absolute path, a leading
    // // or an embedded zero byte throws. An empty path yields the root, and ..x is an ordinary
    // name.
    const Case cases[] = {
        {"x", true, "x"},
        {"dir/sub/file.fit", true, "dir/sub/file.fit"},
        {"a/../b", true, "b"},
        {"./x", true, "x"},
        {"", true, ""},
        {"..", false, ""},
        {"../../x", false, ""},
        {"a/../../x", false, ""},
        {"a/b/../../../etc/passwd", false, ""},
        {"/etc/passwd", false, ""},
        {"//x", false, ""},
        {std::string("a\0/../../x", 9), false, ""},
        {"..x", true, "..x"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        if (c.ok) {
            const fs::path got = confinedPath(dir.path(), c.rel);
            EXPECT_EQ(got, (dir.path() / c.expect).lexically_normal());
        } else {
            EXPECT_THROW(confinedPath(dir.path(), c.rel), PathEscapeError);
        }
    }
}

TEST(ConfinedPath, RelativeRootAndPrefixSiblings)
{
    EXPECT_EQ(confinedPath("data", "x/y"), fs::path("data/x/y"));
    // Containment compares whole components, so data2 and data-evil are siblings despite sharing a
    // prefix. Trailing slashes on either side do not matter.
    EXPECT_THROW(confinedPath("data", "../data2/x"), PathEscapeError) << "a sibling sharing a prefix";
    EXPECT_THROW(confinedPath("/srv/data", "../data-evil"), PathEscapeError);
    EXPECT_FALSE(Util::isLexicallyWithin("/srv/data", "/srv/data2"));
    EXPECT_TRUE(Util::isLexicallyWithin("/srv/data/", "/srv/data/a/"));
}

TEST(ConfinedPath, RefusesSymlinkEscapes)
{
    // Links are judged by their targets. A link to an outside directory is refused both in the
    // middle and at the end of the path, and a link naming itself is refused too.
    TempDir root;
    TempDir outside;
    fs::create_directory(root.path() / "real");
    fs::create_directory_symlink(outside.path(), root.path() / "link");
    fs::create_directory_symlink(root.path() / "real", root.path() / "inner");
    fs::create_symlink("loop", root.path() / "loop");

    EXPECT_THROW(confinedPath(root.path(), "link/file"), PathEscapeError);
    EXPECT_THROW(confinedPath(root.path(), "link"), PathEscapeError);
    EXPECT_THROW(confinedPath(root.path(), "loop/x"), PathEscapeError);
    // An accepted path keeps the link's name, not its target. Components that do not exist yet are
    // allowed.
    EXPECT_EQ(confinedPath(root.path(), "inner/file"), root.path() / "inner/file")
        << "a link that stays inside the root is fine";
    EXPECT_EQ(confinedPath(root.path(), "real/new/deeper"), root.path() / "real/new/deeper");

    // A root that is itself reached through a link is compared by its resolved form.
    TempDir top;
    fs::create_directory_symlink(root.path(), top.path() / "rootlink");
    EXPECT_EQ(confinedPath(top.path() / "rootlink", "real/f"), top.path() / "rootlink/real/f");
    EXPECT_THROW(confinedPath(top.path() / "rootlink", "link/f"), PathEscapeError);
}

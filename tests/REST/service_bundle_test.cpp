// The log bundle: event-log entries and the zip archive, checked with unzip, zipinfo and Python.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "Common/SafePath.h"
#include "REST/LogBundle.h"
#include "tests/TestSupport.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using Vivoda::ExtraFiles;

// Copies the characters of `text` byte for byte, so the ExtraFiles values can be compared with
// plain string literals.
std::vector<std::uint8_t> bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Every file below `root` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    // Walks the tree recursively, so files in subdirectories such as "old" are part of the
    // snapshot. Two snapshots compare equal only if the same paths exist with the same contents.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories are skipped here; each file under them is still reached by the recursive
        // walk.
        if (!entry.is_regular_file())
            continue;
        out[entry.path().string()] = TestSupport::readFileText(entry.path());
    }
    return out;
}

void writeText(const fs::path& file, const std::string& text)
{
    // Binary mode writes the text without newline translation, and the temporary stream closes the
    // file at the end of the statement.
    std::ofstream(file, std::ios::binary) << text;
}

TEST(LogBundle, EventLogEntryIsIndentedXml)
{
    ExtraFiles given{{"EventLog_W1.txt", bytes("old")}, {"a.txt", bytes("a")}};
    // With an empty event tree the given map comes back unchanged, even its "EventLog_W1.txt"
    // entry. With no given map the result is empty.
    EXPECT_EQ(Vivoda::getEventLog("W1", pt::ptree(), &given), given);
    EXPECT_TRUE(Vivoda::getEventLog("W1", pt::ptree(), nullptr).empty());

    pt::ptree events;
    // The text holds a non-ASCII UTF-8 sequence and the three XML special characters. The expected
    // XML keeps the UTF-8 bytes as they are and escapes only `<`, `&` and `>`.
    events.put("Events.Event.Text", "b\xC3\xBCrst <&>");
    const ExtraFiles out = Vivoda::getEventLog("W1", events, &given);
    // Only two entries come back: the old "EventLog_W1.txt" entry is replaced by the XML of the
    // event tree, not added beside it.
    ASSERT_EQ(out.size(), 2u);
    const auto& xml = out.at("EventLog_W1.txt");
    // The expected text has an XML declaration, two-space indentation per level and a trailing
    // newline.
    EXPECT_EQ(std::string(xml.begin(), xml.end()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Events>\n  <Event>\n    <Text>b\xC3\xBCrst "
              "&lt;&amp;&gt;</Text>\n  </Event>\n</Events>\n");
    // Entries other than the one for this event log pass through untouched.
    EXPECT_EQ(out.at("a.txt"), bytes("a"));
}

TEST(LogBundle, ArchiveIsFlatDeflatedPlainZipAndLeavesTheLogsAlone)
{
    // The archive is checked only with these external tools, so the test is skipped rather than
    // failed when any of them is missing.
    for (const char* tool : {"unzip", "zipinfo", "python3"})
        if (!TestSupport::haveTool(tool))
            GTEST_SKIP() << tool << " is needed to check the archive";
    TestSupport::TempDir logs("zib_logs_");
    TestSupport::TempDir out("zib_bundles_");
    // 20000 repeated characters give deflate something to compress. The "end" suffix lets the
    // Python probe confirm that the tail of the file survived.
    writeText(logs.path() / "app.log", std::string(20000, 'a') + "end");
    writeText(logs.path() / "sync.log", "sync");
    // Both this file on disk and the generated extra use the same name. The Python probe expects
    // the XML, so the extra entry is the one packed.
    writeText(logs.path() / "EventLog_W1.txt", "kept on disk");
    // A subdirectory and its file are created to show that makeLogZip packs only the top level:
    // "skipped.log" must not be in the listing.
    fs::create_directory(logs.path() / "old");
    writeText(logs.path() / "old" / "skipped.log", "no");
    // Taken before packing so the test can prove that makeLogZip neither writes, moves nor deletes
    // anything in the log directory.
    const auto before = snapshot(logs.path());

    pt::ptree events;
    events.put("Events.Event", "boot");
    ExtraFiles extras = Vivoda::getEventLog("W1", events, nullptr);
    // An extra with a parent-directory name must be stored under the name Util::safeFileName gives
    // it, so that no entry points outside the archive.
    extras["../escape.txt"] = bytes("confined");
    // An empty extra is left out of the archive altogether; the listing has no "empty.txt".
    extras["empty.txt"] = {};
    // The archive goes into `out`, and an empty path means failure.
    const fs::path archive = Vivoda::makeLogZip(out.path(), logs.path(), &extras);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(archive.parent_path(), out.path());
    const std::string name = archive.filename().string();
    // `rfind(prefix, 0) == 0` is a prefix test: the file name must begin with "tuvaro." and end
    // with ".zip".
    EXPECT_EQ(name.rfind("tuvaro.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".zip");
    EXPECT_EQ(snapshot(logs.path()), before) << "the log directory is only read";

    int status = 0;
    // `unzip -t` tests every entry's data. Exit status 0 means each entry's checksum matched.
    TestSupport::runCommand("unzip -t " + archive.string(), &status);
    EXPECT_EQ(status, 0);
    const std::string listing = TestSupport::runCommand("zipinfo -1 " + archive.string() + " | sort");
    // The listing is piped through `sort`, so its order is byte order: the sanitised escape name,
    // then "EventLog_W1.txt", then the lower-case names. There are exactly four entries: no
    // directory, no "old/skipped.log" and no "empty.txt".
    EXPECT_EQ(listing, Util::safeFileName("../escape.txt") + "\nEventLog_W1.txt\napp.log\nsync.log\n");
    const std::string methods = TestSupport::runCommand("zipinfo " + archive.string());
    // In the long `zipinfo` listing, "defN" marks a deflated entry at normal compression.
    EXPECT_NE(methods.find("defN"), std::string::npos) << methods;

    // Deflate, version 2.0 to extract (no zip64 records), no directory part in any name.
    const std::string probe = TestSupport::runCommand(
        "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
        "print(all(i.compress_type==8 and i.extract_version<45 and '/' not in i.filename for i in "
        "z.infolist()), "
        "z.read('EventLog_W1.txt').decode().startswith('<?xml'), z.read('app.log')[-3:].decode())\" " +
        archive.string());
    // Python prints the three values separated by spaces: all entries pass the per-entry check,
    // the event-log entry starts as XML, and "app.log" ends in "end".
    EXPECT_EQ(probe, "True True end\n");

    // With a single file as the log path only that file is packed, and with no extras nothing else
    // is added. A second call in the same directory gets a different archive name.
    const fs::path second = Vivoda::makeLogZip(out.path(), logs.path() / "sync.log", nullptr);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, archive);
    EXPECT_EQ(TestSupport::runCommand("zipinfo -1 " + second.string()), "sync.log\n");
}

TEST(LogBundle, NothingToPackGivesNoArchive)
{
    TestSupport::TempDir logs("zib_logs_");
    TestSupport::TempDir out("zib_bundles_");
    TestSupport::LogCapture log;
    const ExtraFiles onlyEmpty{{"e.txt", {}}};
    // An extras map whose only entry is empty, and an empty log directory, leave nothing to pack,
    // so no archive is made.
    EXPECT_TRUE(Vivoda::makeLogZip(out.path(), logs.path(), &onlyEmpty).empty());
    // A log path that does not exist fails.
    EXPECT_TRUE(Vivoda::makeLogZip(out.path(), logs.path() / "missing", nullptr).empty());
    // An output directory that does not exist fails as well.
    EXPECT_TRUE(Vivoda::makeLogZip(out.path() / "no-such-dir", logs.path(), nullptr).empty());
    // Each of the three failures writes exactly one "makeLogZip() failed" line, so the count must
    // be 3.
    EXPECT_EQ(log.count("makeLogZip() failed"), 3u);
    // Failed calls must leave neither an archive nor a partly written file in the output
    // directory.
    EXPECT_TRUE(fs::is_empty(out.path())) << "no archive or part file is left behind";
}

TEST(LogBundle, AFileThatGoesAwayWhilePackedIsLeftOut)
{
    // Another thread keeps writing and removing a temporary file in the log directory, as a
    // download does in the data directory; every bundle still succeeds with the steady log.
    TestSupport::TempDir logs("zib_bundle_logs_");
    TestSupport::TempDir out("zib_bundle_out_");
    writeText(logs.path() / "sync.log", "steady\n");
    // Shared between the test thread and the churn thread. It is atomic so the loop condition
    // reads the store made after the bundles without a data race.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        const fs::path temporary = logs.path() / "orbit.tmp";
        while (!stop) {
            // Each round writes 4096 bytes and removes the file again, so during any bundle the
            // file may appear, shrink or vanish between listing and reading.
            writeText(temporary, std::string(4096, 'x'));
            std::error_code ec;
            // The error_code overload keeps a failed removal from throwing inside the thread.
            fs::remove(temporary, ec);
        }
    });
    // Forty bundles give the churn many chances to hit the window between finding "orbit.tmp" and
    // opening it.
    for (int i = 0; i < 40; ++i) {
        const fs::path archive = Vivoda::makeLogZip(out.path(), logs.path(), nullptr);
        EXPECT_FALSE(archive.empty()) << "bundle " << i;
        // Stops at the first failure, so one error does not repeat forty times.
        if (archive.empty())
            break;
        // Only the first bundle is opened, and only when unzip exists. That bundle must be
        // readable and must contain "sync.log".
        if (i == 0 && TestSupport::haveTool("unzip")) {
            int status = -1;
            const std::string listing =
                TestSupport::runCommand("unzip -l '" + archive.string() + "'", &status);
            EXPECT_EQ(status, 0) << listing;
            EXPECT_NE(listing.find("sync.log"), std::string::npos) << listing;
        }
        // Each archive is removed after the check, so the output directory does not fill over the
        // forty rounds.
        fs::remove(archive);
    }
    // The flag is set before `join`. Otherwise the churn loop never ends and `join` blocks for
    // ever.
    stop = true;
    churn.join();
}

} // namespace

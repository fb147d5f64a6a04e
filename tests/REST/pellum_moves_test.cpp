// The proxy's move upload against the stand-in: per-entry outcomes, early ends, accepted (202)
// uploads with their polls (an injected wait), the bounds and the cancellation of the polling,
// and the files a log book may name.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "PellumTestSupport.h"
#include "SettingsTestSupport.h"

namespace
{

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace zibtest;

// Fixture that replaces the service's waiting with a recorder, so polling tests finish at once and
// can check the waits that were asked for.
class PellumMovesSync : public PellumStandinTest
{
  protected:
    void SetUp() override
    {
        PellumStandinTest::SetUp();
        // If the base setup skipped or failed, there is no usable service to configure, so setup
        // stops here.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Each requested wait is stored in seconds, in call order, and the sleeper returns true
        // every time.
        service->setSleeper([this](std::chrono::seconds s) {
            waits.push_back(static_cast<int>(s.count()));
            return true;
        });
    }

    // A device with one unsynced entry per file (each file written into the data directory).
    pt::ptree device(const std::string& serial, int entries)
    {
        // Builds a device tree whose log book holds one entry per file, each marked IsQvSynced
        // false. For i = 0 the file move0.bin holds "move 0" followed by 1000 'a' characters, so
        // the files of different entries differ.
        pt::ptree tree = info("device { model ZX9 version { software 2.0 hardware B } }");
        tree.put("device.serial", serial);
        // put_child replaces any Entries subtree that info left there with an empty one, so the
        // book holds only the entries added below.
        pt::ptree& book = tree.put_child("tml.DeviceLogBook.Summary.Entries", pt::ptree());
        for (int i = 0; i < entries; ++i) {
            const std::string name = "move" + std::to_string(i) + ".bin";
            std::ofstream(data.file(name), std::ios::binary)
                << "move " << i << std::string(1000, char('a' + i));
            pt::ptree entry;
            entry.put("IsQvSynced", false);
            entry.put("FileName", name);
            book.add_child("Entry", entry);
        }
        return tree;
    }
    // Reads one key from each child of Entries in order. "-" marks a missing key, so a test can
    // tell "not set" apart from "false".
    static std::vector<std::string> marks(const pt::ptree& tree, const std::string& key)
    {
        std::vector<std::string> out;
        for (const auto& e : tree.get_child("tml.DeviceLogBook.Summary.Entries"))
            out.push_back(e.second.get<std::string>(key, "-"));
        return out;
    }
    std::size_t uploads() const
    {
        // Counts the moves stored in the standin's state. The result is 0 when the pellum or moves
        // key is absent, for example after a reset with no upload.
        const auto state = standin->state();
        return state.contains("pellum") && state["pellum"].contains("moves") ? state["pellum"]["moves"].size()
                                                                             : 0;
    }

    std::vector<int> waits;
};

TEST_F(PellumMovesSync, OutcomesPerEntry)
{
    // For each serial: counted is how much the call adds to the sent counter; synced and valid are
    // the per-entry markers afterwards; uploads is the number of moves the standin stored.
    struct Case {
        const char* serial;
        int entries;
        Vivoda::ServiceCode result;
        int counted;
        std::vector<std::string> synced;
        std::vector<std::string> valid;
        std::size_t uploads;
    };
    // Example: S-MIX has three entries, two are counted (10 becomes 12), and only the middle one
    // ends with IsQvSynced and ValidContent false. S-503 stops after two uploads, leaving the last
    // two entries unsynced and none with ValidContent.
    const std::vector<Case> cases{
        {"S-MIX", 3, Vivoda::ServiceOk, 2, {"true", "false", "true"}, {"-", "false", "-"}, 3},
        {"S-BAD", 1, Vivoda::ServiceFailed, 0, {"false"}, {"false"}, 1},
        {"S-503", 3, Vivoda::ServiceNotAvailable, 1, {"true", "false", "false"}, {"-", "-", "-"}, 2},
        {"S-409", 1, Vivoda::ServiceOk, 1, {"true"}, {"-"}, 1},
        {"S-P400", 1, Vivoda::ServiceFailed, 0, {"false"}, {"false"}, 1},
        {"S-NOURL", 2, Vivoda::ServiceFailed, 0, {"false", "false"}, {"-", "-"}, 1},
        {"S-FOREIGN", 1, Vivoda::ServiceFailed, 0, {"false"}, {"-"}, 1},
        {"S-LONG", 1, Vivoda::ServiceTimeout, 0, {"false"}, {"-"}, 1},
    };
    // Every case runs in both upload forms; the reset before each run makes uploads() count only
    // that run.
    for (const bool binary : {false, true}) {
        for (const auto& c : cases) {
            standin->reset();
            pt::ptree tree = device(c.serial, c.entries);
            // Starting at 10 shows the call adds to the counter instead of overwriting it.
            std::int32_t sent = 10;
            EXPECT_EQ(service->syncDeviceMoves(tree, &sent, binary), c.result) << c.serial << binary;
            EXPECT_EQ(sent, 10 + c.counted) << c.serial;
            EXPECT_EQ(marks(tree, "IsQvSynced"), c.synced) << c.serial;
            EXPECT_EQ(marks(tree, "ValidContent"), c.valid) << c.serial;
            EXPECT_EQ(uploads(), c.uploads) << c.serial;
        }
    }
    // 60 polls at most, then the move fails as timed out.
    const auto sent = requests();
    // The count covers the S-LONG runs, whose polling ends in ServiceTimeout.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GET /pellum-poll/1"), 60);
    EXPECT_TRUE(log.contains("PellumService::syncDeviceMoves: poll address refused"));
}

TEST_F(PellumMovesSync, AcceptedUploadIsPolledAfterEachWait)
{
    pt::ptree tree = device("S-ETC", 1);
    // A null counter is accepted.
    ASSERT_EQ(service->syncDeviceMoves(tree, nullptr, false), Vivoda::ServiceOk);
    // The sleeper was asked twice for 5 seconds, once before each of the two polls recorded below.
    EXPECT_EQ(waits, (std::vector<int>{5, 5}));
    EXPECT_EQ(marks(tree, "IsQvSynced"), (std::vector<std::string>{"true"}));
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"POST /Moves", "GET /pellum-poll/1", "GET /pellum-poll/1"}));

    // A status answer without "QV_HTTP_Status" fails that move.
    standin->reset();
    // The fault answers every poll path with 200 and an empty object, so the status answer has no
    // code to read.
    standin->addFaults(
        nlohmann::json::array({{{"path", "/pellum-poll/*"}, {"status", 200}, {"body", "{}"}}}));
    pt::ptree again = device("S-ETC", 1);
    EXPECT_EQ(service->syncDeviceMoves(again, nullptr, false), Vivoda::ServiceFailed);
    EXPECT_EQ(marks(again, "IsQvSynced"), (std::vector<std::string>{"false"}));
}

TEST_F(PellumMovesSync, BothFormsCarryTheMoveAndTheDevice)
{
    // The space and '&' in the serial check percent-encoding. Clearing the software version checks
    // that an empty value is dropped.
    pt::ptree tree = device("S 1&x", 1);
    tree.put("device.version.software", "");
    // The binary form runs first, so moves[0] is binary and moves[1] is JSON.
    ASSERT_EQ(service->syncDeviceMoves(tree, nullptr, true), Vivoda::ServiceOk);
    tree = device("S 1&x", 1);
    ASSERT_EQ(service->syncDeviceMoves(tree, nullptr, false), Vivoda::ServiceOk);
    const auto moves = standin->state()["pellum"]["moves"];
    ASSERT_EQ(moves.size(), 2u);
    // cut keeps the 64 hex digits of sha256sum's output, and the command output ends in a newline,
    // hence the "\n" added below.
    const std::string expected =
        TestSupport::runCommand("sha256sum '" + data.file("move0.bin") + "' | cut -c1-64");
    EXPECT_EQ(moves[0]["sha256"].get<std::string>() + "\n", expected);
    EXPECT_EQ(moves[1]["sha256"].get<std::string>() + "\n", expected);
    const std::string binaryQuery = moves[0]["query"];
    // "S%201%26x" is the serial with the space as %20 and '&' as %26. With the software version
    // empty, no swversion key appears in the binary query.
    EXPECT_NE(binaryQuery.find("&model=ZX9&serial=S%201%26x"), std::string::npos) << binaryQuery;
    EXPECT_EQ(binaryQuery.find("swversion"), std::string::npos) << binaryQuery;
    const std::string jsonQuery = moves[1]["query"];
    EXPECT_EQ(countOf(jsonQuery, "serial=S%201%26x"), 1u) << jsonQuery;
    // The serial is cleared after the post.
    std::string answer;
    // getStatus sends a further request; its query must no longer carry the serial.
    service->getStatus(answer);
    EXPECT_EQ(countOf(queries().back(), "serial="), 0u);
}

TEST_F(PellumMovesSync, FilesOutsideTheDataDirectoryOrMissingAreNotSent)
{
    TestSupport::TempDir outside;
    std::ofstream(outside.file("x.bin")) << "secret";
    for (const bool binary : {false, true}) {
        standin->reset();
        pt::ptree tree = device("S-MIX", 0);
        auto& book = tree.get_child("tml.DeviceLogBook.Summary.Entries");
        // A relative escape, an absolute path outside the data directory and a missing file: each
        // must get ValidContent false and no upload.
        for (const std::string& name :
             {std::string("../x.bin"), outside.file("x.bin"), std::string("missing.bin")}) {
            pt::ptree entry;
            entry.put("IsQvSynced", false);
            entry.put("FileName", name);
            book.add_child("Entry", entry);
        }
        // The entry without IsQvSynced and the child not named Entry are both passed over, so they
        // get "-" for ValidContent.
        book.add_child("Entry", info("FileName move0.bin")); // no IsQvSynced: already synced
        book.add_child("Other", info("IsQvSynced false FileName move0.bin"));
        // The result is ServiceOk even though nothing was sent.
        EXPECT_EQ(service->syncDeviceMoves(tree, nullptr, binary), Vivoda::ServiceOk);
        EXPECT_EQ(marks(tree, "ValidContent"),
                  (std::vector<std::string>{"false", "false", "false", "-", "-"}));
        EXPECT_EQ(uploads(), 0u);
    }
    // A tree without a log book gives ServiceInvalidData rather than ServiceOk.
    pt::ptree none = info("device { serial S }");
    EXPECT_EQ(service->syncDeviceMoves(none, nullptr, false), Vivoda::ServiceInvalidData);
}

TEST_F(PellumMovesSync, PollingCanBeCancelled)
{
    // Clearing the recording sleeper means the fixture's lambda no longer answers the waits.
    service->setSleeper({});
    pt::ptree tree = device("S-WAIT", 1);
    std::atomic<bool> done{false};
    // The thread calls cancelPolling every 20 ms until the sync returns, so at least one call
    // lands while polling is under way, whatever the timing.
    std::thread canceller([&] {
        while (!done) {
            service->cancelPolling();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto result = service->syncDeviceMoves(tree, nullptr, false);
    // done must be set before join; otherwise the loop never ends and join blocks.
    done = true;
    canceller.join();
    EXPECT_EQ(result, Vivoda::ServiceFailed);
    EXPECT_EQ(marks(tree, "IsQvSynced"), (std::vector<std::string>{"false"}));
    EXPECT_TRUE(log.contains("PellumService::syncDeviceMoves: polling cancelled"));
}

} // namespace

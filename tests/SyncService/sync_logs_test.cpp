// Log sending against the stand-in's proxy routes: the bundle of sendLogs (read back with
// unzip), the rotated-file upload, and the debug log, which never holds the user's secrets.
#include "SyncEngineFakes.h"

#include "Common/debug.h"

#include "QoveloStandin.h"
#include "TestServer.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace
{

using namespace SyncEngineTest;
using zibtest::QoveloStandin;

class SyncLogs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zibtest::clearProxyEnvironment();
        // Tests are skipped rather than failed when python3 or unzip is missing.
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        if (!TestSupport::haveTool("unzip"))
            GTEST_SKIP() << "unzip is needed to read the bundle";
        standin = std::make_unique<QoveloStandin>(false, "tests/sim/qovelo/pellum_scenario.json");
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        dirs = std::make_unique<EngineDirs>(
            true, "<vermila><settings><WebService><proxy><localhost>" + standin->base() +
                      "</localhost></proxy><server><localhost>" + standin->base() +
                      "</localhost></server></WebService></settings></vermila>");
        client.userName = QoveloStandin::kEmail;
        client.userKey = QoveloStandin::kUserKey;
        engine = std::make_unique<TestEngine>(dirs->data.string(), dirs->config.string(), dirs->tmp.string());
        engine->setTiming(fastTiming());
        ASSERT_TRUE(engine->init(&client, QoveloStandin::kAppKey, Qovelo::localhost, standin->base()));
    }

    // The archives the proxy kept: (upload name, archive file).
    std::vector<std::pair<std::string, std::string>> archives() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        const nlohmann::json state = standin->state();
        const nlohmann::json pellum = state.value("pellum", nlohmann::json::object());
        for (const auto& a : pellum.value("archives", nlohmann::json::array()))
            out.emplace_back(a["path"].get<std::string>(), a["file"].get<std::string>());
        return out;
    }
    // Lists the archive with unzip -l and expects exit status 0, so an unreadable archive fails
    // the test.
    static std::string listing(const std::string& archive)
    {
        int status = -1;
        const std::string text = TestSupport::runCommand("unzip -l '" + archive + "'", &status);
        EXPECT_EQ(status, 0) << text;
        return text;
    }
    // Checks the three secrets against both the captured debug log and the tuvaroapp.log file in
    // the data directory.
    void expectNoSecretsLogged(const TestSupport::LogCapture& log) const
    {
        const std::string file =
            TestSupport::runCommand("cat '" + (dirs->data / "tuvaroapp.log").string() + "'");
        for (const char* secret : {QoveloStandin::kUserKey, QoveloStandin::kEmail, QoveloStandin::kAppKey}) {
            EXPECT_FALSE(log.contains(secret)) << secret << " reached the debug log";
            EXPECT_EQ(file.find(secret), std::string::npos) << secret << " reached the log file";
        }
    }

    std::unique_ptr<QoveloStandin> standin;
    std::unique_ptr<EngineDirs> dirs;
    RecordingClient client;
    std::unique_ptr<TestEngine> engine;
};

TEST_F(SyncLogs, BundleHoldsTheDataDirectoryAndTheHostsBuffers)
{
    // The log file goes to the callback only while captured; this line lands in the file first.
    DBG_INFO("SyncLogs: a line for the log file");
    TestSupport::LogCapture log;
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    std::ofstream(dirs->data / "notes.txt") << "kept in the data directory\n";

    // Each buffer is a file name with its bytes, and each should appear as its own entry in the
    // bundle.
    const Vermila::SyncService::LogBuffers buffers{{"first.txt", {'o', 'n', 'e'}},
                                                   {"second.txt", {'t', 'w', 'o'}}};
    // The streamed lambda runs only on failure and dumps every captured line.
    ASSERT_TRUE(engine->sendLogs(&buffers)) << [&] {
        std::string all;
        for (const std::string& line : log.lines())
            all += line + '\n';
        return all;
    }();
    auto kept = archives();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first, "/FileUpload");
    const std::string names = listing(kept[0].second);
    for (const char* name : {"tuvaroapp.log", "notes.txt", "first.txt", "second.txt"})
        EXPECT_NE(names.find(name), std::string::npos) << name << " missing in\n" << names;
    // Sending the bundle also made the engine ask the client for the user.
    EXPECT_TRUE(client.waitFor("getUser()"));
    boost::filesystem::remove(kept[0].second);

    // Without buffers: the data directory alone.
    ASSERT_TRUE(engine->sendLogs(nullptr));
    kept = archives();
    ASSERT_EQ(kept.size(), 2u);
    const std::string plain = listing(kept[1].second);
    EXPECT_NE(plain.find("notes.txt"), std::string::npos);
    EXPECT_EQ(plain.find("first.txt"), std::string::npos);
    boost::filesystem::remove(kept[1].second);

    // A refused upload is false.
    standin->addFaults(nlohmann::json::array({{{"path", "/FileUpload"}, {"status", 503}}}));
    EXPECT_FALSE(engine->sendLogs(nullptr));
    expectNoSecretsLogged(log);
}

TEST_F(SyncLogs, RotatedFileIsUploadedAloneAndAGoneFileIsSkipped)
{
    TestSupport::LogCapture log;
    Vermila::setDebugLevel(LOG_LEVEL_TRACE);
    const auto rotated = dirs->data / "tuvaroapp.log.1";
    std::ofstream(rotated) << "an old line\n";
    std::ofstream(dirs->data / "notes.txt") << "not part of a rotation upload\n";

    // The worker's satellite-data check may reach the stand-in at any time; only uploads count.
    const auto uploads = [this] {
        std::vector<std::string> out;
        for (const std::string& line : standin->requestLines())
            if (line.find("FileUpload") != std::string::npos)
                out.push_back(line);
        return out;
    };
    // A path that does not exist is skipped without any upload request.
    engine->sendLog((dirs->data / "gone.log.1").string());
    const std::vector<std::string> sent = uploads();
    EXPECT_TRUE(sent.empty()) << sent.size() << " uploads, the first " << (sent.empty() ? "" : sent.front());

    engine->sendLog(rotated.string());
    const auto kept = archives();
    ASSERT_EQ(kept.size(), 1u);
    // A rotated file goes to the other route, in an archive that holds that file without the rest
    // of the data directory.
    EXPECT_EQ(kept[0].first, "/AutonomicFileUpload");
    const std::string names = listing(kept[0].second);
    EXPECT_NE(names.find("tuvaroapp.log.1"), std::string::npos) << names;
    EXPECT_EQ(names.find("notes.txt"), std::string::npos) << names;
    boost::filesystem::remove(kept[0].second);
    expectNoSecretsLogged(log);
}

} // namespace

// Ctrl+C against hostile and silent devices, through the whole dump sequence in-process (library
// start, real discovery through the serial or network port host, the wait, the dump) and the
// device manager's stop that the program's exit runs:
//   - while the front end waits for a device on a line that floods it (an ACW line sending zero
//     bytes, a line of junk) or on a ZAR dive computer that never answers;
//   - while a chunk of the dump is held by a watch that answers every read with "retry".
// Ctrl+C reaches the front end as its SIGINT handler (userCancel). Every case must end; the time
// from the cancel to the end of the stop and the growth of the peak resident set are measured and
// printed, the bounds are generous (the sanitizer's allocator keeps freed memory for a while).
#include "zib/DumpSequence.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/DeviceFactory.h"
#include "Device/DeviceManager.h"
#include "Device/NspEndDevice.h"
#include "Duraridev/PortManager.h"
#include "Duraridev/Protocol/NspHost.h"
#include "tests/Duraridev/ports/PtyPair.h"
#include "tests/TestSupport.h"
#include "tests/sim/NspSimEndpoint.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace ZibTest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

// An NSP watch with a 64 KiB EEPROM and no event logs.
class CancelSimWatch : public NspEndDevice
{
  public:
    CancelSimWatch(std::shared_ptr<Duraridev::NspHost> host, DeviceInfoCache& cache)
        : NspEndDevice(std::move(host), cache)
    {
    }
    static EndDevice* create(void* host, DeviceInfoCache& cache)
    {
        return new CancelSimWatch(std::shared_ptr<Duraridev::NspHost>(static_cast<Duraridev::NspHost*>(host)),
                                  cache);
    }
    std::string getDeviceFamily() override { return "CancelSim"; }
    std::uint32_t getEepromSize() override { return 64 * 1024; }
};

const DeviceAdder<CancelSimWatch> s_cancelWatchAdder("CancelSimWatch");

// VmHWM of this process in KiB; resetPeak() starts a new peak at the current resident set.
long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// tests/sim/flood_peer.py on a pseudo-terminal: the first line it prints is the follower's path.
class PtyFloodPeer
{
  public:
    explicit PtyFloodPeer(const std::string& pattern)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::string script = std::string(ZIB_SOURCE_DIR) + "/tests/sim/flood_peer.py";
        std::vector<std::string> args = {"python3", script, "--pty", "--pattern", pattern};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (posix_spawnp(&mPid, "python3", &actions, nullptr, argv.data(), environ) != 0)
            mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        mOut = ::fdopen(fds[0], "r");
        char line[256] = {};
        if (mPid > 0 && mOut && std::fgets(line, sizeof(line), mOut)) {
            mPath = line;
            while (!mPath.empty() && (mPath.back() == '\n' || mPath.back() == '\r'))
                mPath.pop_back();
        }
    }
    ~PtyFloodPeer()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGTERM);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOut)
            std::fclose(mOut);
    }
    const std::string& path() const { return mPath; }

  private:
    pid_t mPid = -1;
    FILE* mOut = nullptr;
    std::string mPath;
};

std::atomic<bool> s_cancelSeen{false};

struct Outcome {
    int result = 0;
    std::string out;
    std::string err;
    long cancelToEndMs = -1;
    long peakGrowthMiB = 0;
};

class DiveLineCancelTest : public FrontEndTest
{
  protected:
    ScratchDir dir;

    void writeConfig(const std::string& device, const std::string& settings)
    {
        fs::copy_file(fs::path(ZIB_SOURCE_DIR) / "config" / "ServiceAdapter.xml", "ServiceAdapter.xml",
                      fs::copy_options::overwrite_existing);
        writeText("VermilaSettings.xml", "<vermila><settings><debugLevel>LOG_LEVEL_ERROR</debugLevel>" +
                                             settings + "</settings></vermila>");
        writeText("Devices.xml", "<devices>\n" + device + "</devices>\n");
    }

    static std::string serialEntry(const std::string& type, const std::string& host,
                                   const std::string& protocol)
    {
        return "  <device name=\"Line\" type=\"" + type +
               "\" model=\"Line\">\n"
               "    <port type=\"SERIAL\"><match><type>serial</type>"
               "<description>Tuvaro USB Serial Port</description></match>\n"
               "      <options><baudrate>115200</baudrate></options></port>\n"
               "    <host type=\"" +
               host + "\"><match><device>Line</device></match></host>\n    <protocols><protocol type=\"" +
               protocol + "\"/></protocols>\n  </device>\n";
    }

    // Runs the dump sequence. Once `ready` holds, Ctrl+C is sent (and sent again every 50 ms,
    // should it have come before the wait or the transfer installed its handler) until the
    // program's main returns; the device manager is then stopped as the exit would. The time
    // counts from the moment the front end saw the cancel (the wait's cancel action, or the
    // first signal for a transfer) to the end of the stop.
    Outcome runAndCancel(const std::function<bool()>& ready, bool cancelInWait)
    {
        s_cancelSeen = false;
        std::atomic<std::int64_t> seenAt{0};
        static std::atomic<std::int64_t>* s_seenAt = nullptr;
        s_seenAt = &seenAt;
        // The sequence waits twice (event logs, dump): the first cancel seen counts.
        setCancelAction(+[] {
            s_cancelSeen = true;
            std::int64_t none = 0;
            s_seenAt->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        });
        resetPeak();
        const long before = peakKiB();
        std::atomic<bool> finished{false};
        std::thread user([&] {
            const auto giveUp = Clock::now() + std::chrono::minutes(3);
            while (!finished && !ready() && Clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            while (!finished) {
                if (!cancelInWait && seenAt == 0)
                    seenAt = Clock::now().time_since_epoch().count();
                userCancel(SIGINT);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::vector<std::string> args = {"zib"};
        std::vector<char*> argv = {args[0].data(), nullptr};
        Outcome o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        o.result = zib_main(1, argv.data());
        DeviceManager::appInstance()->stop();
        const auto end = Clock::now();
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        finished = true;
        user.join();
        if (seenAt != 0)
            o.cancelToEndMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    end - Clock::time_point(Clock::duration(seenAt.load())))
                                                    .count());
        o.peakGrowthMiB = (peakKiB() - before) / 1024;
        DeviceManager::appInstance()->reset();
        setCancelAction(nullptr);
        return o;
    }
};

} // namespace

TEST_F(DiveLineCancelTest, CtrlCEndsTheWaitOnFloodingAndSilentDiveLines)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 missing";
    // Time-outs at 30 times their nominal length: the silent device's would last 30 s and more,
    // so an end within seconds shows that the cancel does not wait for them.
    const std::string slow = "<DiveTasks><timeoutPercent>3000</timeoutPercent></DiveTasks>";
    const struct {
        const char* name;
        const char* pattern; // flood_peer.py's, or null for a silent line
        const char* type;
        const char* host;
        const char* protocol;
    } table[] = {
        {"ACW line sending zeros", "zeros", "ACWDevice", "AcwHost", "ACWProt"},
        {"ACW line sending junk", "junk", "ACWDevice", "AcwHost", "ACWProt"},
        {"silent ZAR dive computer", nullptr, "Vk7mDevice", "ZarHost", "ZAR"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<PtyFloodPeer> peer;
        std::unique_ptr<PortTest::PtyPair> silent;
        std::string path;
        if (row.pattern) {
            peer = std::make_unique<PtyFloodPeer>(row.pattern);
            path = peer->path();
        } else {
            silent = std::make_unique<PortTest::PtyPair>();
            ASSERT_TRUE(silent->ok());
            path = silent->path();
        }
        ASSERT_FALSE(path.empty());
        writeConfig(serialEntry(row.type, row.host, row.protocol), slow);
        Duraridev::PortManager::appInstance()->addPortHost(std::make_shared<PtySerialPortHost>(path));
        // Flooded lines: two seconds of flood first. The silent line: once the first request
        // arrived, discovery waits for its answer.
        const auto start = Clock::now();
        std::size_t requested = 0;
        const Outcome o = runAndCancel(
            [&] {
                if (silent) {
                    requested += silent->drain();
                    return requested > 0;
                }
                return Clock::now() - start > std::chrono::seconds(2);
            },
            true);
        std::cout << "[" << row.name << "] Ctrl+C to the end of the stop: " << o.cancelToEndMs
                  << " ms; peak resident set grew by " << o.peakGrowthMiB << " MiB" << std::endl;
        EXPECT_TRUE(s_cancelSeen) << o.out << o.err;
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(contains(o.out, "Waiting for device connect...")) << o.out;
        EXPECT_GE(o.cancelToEndMs, 0);
        // Far below the silent device's time-outs; measured in tens of milliseconds.
        EXPECT_LT(o.cancelToEndMs, 15000);
        EXPECT_LT(o.peakGrowthMiB, 512);
        Duraridev::PortManager::appInstance()->reset();
    }
}

TEST_F(DiveLineCancelTest, CtrlCEndsAChunkHeldByAWatchThatKeepsAskingToRetry)
{
    auto sim = std::make_shared<Sim::NspSimDevice>();
    sim->setFaults(Sim::parseFaultScript("id=6 error=retry times=0"));
    Sim::NspSimTcpServer server(sim, Sim::NspSimTcpServer::Options{0, {"SerialFrame"}, false});
    server.start();
    // 100 ms per try: the hundred retries a read accepts would end it after 10 s with a time-out.
    writeConfig("  <device name=\"Sim Watch\" type=\"CancelSimWatch\" model=\"TCP\">\n"
                "    <port type=\"NETWORK\"><match><type>network</type></match>\n"
                "      <options><tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
                    std::to_string(server.port()) +
                    "</tcpport></options></port>\n"
                    "    <host type=\"NspHost\"><match><device>SimWatch</device></match></host>\n"
                    "    <protocols><protocol type=\"SerialFrame\"/><protocol type=\"NSP\"/></protocols>\n"
                    "  </device>\n",
                "<NSPTasks><defaultTimeout>100</defaultTimeout></NSPTasks>");
    // The twelfth read request goes out once the eleventh "retry" has been judged.
    const Outcome o = runAndCancel([&] { return sim->requestCount(6) >= 12; }, false);
    std::cout << "[retry] Ctrl+C to the end of the stop: " << o.cancelToEndMs << " ms" << std::endl;
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(contains(o.out, "\nReading 65536 bytes from device\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "\nThe device keeps asking to retry (11 times so far).\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "\n\nCancelled.\n")) << o.out;
    EXPECT_FALSE(contains(o.out, "Error:")) << o.out;
    EXPECT_FALSE(fs::exists("dump.dat"));
    EXPECT_GE(o.cancelToEndMs, 0);
    EXPECT_LT(o.cancelToEndMs, 8000);
}

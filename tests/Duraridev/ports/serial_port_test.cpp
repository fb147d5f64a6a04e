// The serial port on a pseudo-terminal pair: settings checked with stty, RTS sequences, data
// both ways, time-outs and a peer that goes away.
#include "PtyPair.h"

#include "Duraridev/Port/SerialPort.h"
#include "Duraridev/Port/SerialPortHost.h"

#include "Common/debug.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

using namespace Duraridev;
using namespace PortTest;
using Bytes = std::vector<std::uint8_t>;

namespace
{

using TestSupport::CapturedLog;
using TestSupport::haveTool;

// The whitespace- and ';'-separated words of `stty -a`.
std::vector<std::string> sttyWords(const std::string& path)
{
    // Standard error is folded into the output, so a failing stty yields words that match none of
    // the flags the tests look for, rather than an empty list.
    std::istringstream in(TestSupport::runCommand("stty -F " + path + " -a 2>&1"));
    std::vector<std::string> words;
    std::string w;
    while (in >> w) {
        // stty -a ends some settings with a semicolon, as in "speed 9600 baud;". Trimming it lets
        // has() match a bare word such as "baud" or "cs8".
        if (!w.empty() && w.back() == ';')
            w.pop_back();
        words.push_back(w);
    }
    return words;
}

// The match is against one whole word, so "cstopb" does not match "-cstopb". A leading '-' is how
// stty shows a cleared flag.
bool has(const std::vector<std::string>& words, const std::string& word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Returns the word after "speed", so "speed 9600 baud" gives "9600". The i + 1 bound keeps a
// trailing "speed" from reading past the end. An empty string comes back when no speed appears.
std::string sttySpeed(const std::vector<std::string>& words)
{
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "speed")
            return words[i + 1];
    return {};
}

// The output rate through termios2, read by Python.
std::string termios2Speed(const std::string& path)
{
    // The path is spliced unquoted into a Python string literal inside a double-quoted shell
    // argument, so it must not contain quotes. The script opens the terminal non-blocking and
    // without making it the controlling terminal. It fills a 44-byte buffer through the ioctl,
    // then prints, as decimal text, the second of two unsigned ints unpacked at byte 36.
    const std::string script = "import fcntl,os,struct;"
                               "fd=os.open('" +
                               path +
                               "',os.O_RDWR|os.O_NOCTTY|os.O_NONBLOCK);"
                               "b=fcntl.ioctl(fd,0x802C542A,bytes(44));"
                               "print(struct.unpack_from('II',b,36)[1])";
    std::string out = TestSupport::runCommand("python3 -c \"" + script + "\" 2>&1");
    // Strips the line ending that print adds, so the result compares equal to a bare rate string
    // such as "250000". Any Python error text stays and fails that comparison.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Each pair becomes one top-level key. An empty list gives an empty tree, which the first settings
// case uses to check the port's defaults.
boost::property_tree::ptree options(std::initializer_list<std::pair<const char*, const char*>> values)
{
    boost::property_tree::ptree tree;
    for (const auto& [k, v] : values)
        tree.put(k, v);
    return tree;
}

// Records RTS changes and pauses; at each pause notes how many bytes the device side has
// received so far, which places the write inside the sequence.
class RecordingSerialPort : public SerialPort
{
  public:
    // Keeps a reference to the pseudo-terminal, so the PtyPair must outlive the port. In these
    // tests both live in the same test body.
    RecordingSerialPort(const SerialPortInfo* info, const PtyPair& pty) : SerialPort(info), mPty(pty) {}
    // Records the request and reports success without touching the terminal. This lets the
    // sequence be checked even though a pseudo-terminal has no RTS line.
    bool RTS(bool on) override
    {
        events.push_back(on ? "RTS on" : "RTS off");
        return true;
    }
    std::vector<std::string> events;

  protected:
    // Replaces the wait with bookkeeping, so no time passes. Draining the device side before
    // recording shows whether the port's bytes went out before this pause, as in "pause 14 after
    // 10".
    void pause(std::chrono::milliseconds d) override
    {
        mReceived += mPty.drain();
        events.push_back("pause " + std::to_string(d.count()) + " after " + std::to_string(mReceived));
    }

  private:
    const PtyPair& mPty;
    // A running total of bytes drained across all pauses of one port, not a count per pause.
    std::size_t mReceived = 0;
};

struct SerialFixture : ::testing::Test {
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works on an
        // unusable path.
        ASSERT_TRUE(pty.ok());
        info = std::make_unique<SerialPortInfo>(pty.path(), SerialPortHost::kDescription);
        // From here on every log line goes to CapturedLog, which is what the contains and count
        // checks read.
        Vermila::setDebugLogCallback(&CapturedLog::captureLine);
    }
    void TearDown() override
    {
        Vermila::setDebugLogCallback(nullptr);
        // The captured log is printed only when the test failed, which keeps passing runs quiet.
        if (HasFailure()) {
            for (const auto& line : CapturedLog::lines())
                std::fprintf(stderr, "log: %s\n", line.c_str());
        }
    }

    PtyPair pty;
    std::unique_ptr<SerialPortInfo> info;
};

} // namespace

TEST_F(SerialFixture, SettingsReachTheTerminal)
{
    if (!haveTool("stty"))
        GTEST_SKIP() << "stty missing";
    const struct {
        boost::property_tree::ptree opts;
        const char* speed;
        std::vector<std::string> words;
    } cases[] = {
        {options({}), "115200", {"cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff"}},
        {options({{"baudrate", "9600"}, {"bits", "8"}, {"parity", "none"}, {"stopbits", "2"}}),
         "9600",
         {"cs8", "-parenb", "cstopb", "-crtscts"}},
        {options({{"baudrate", "57600"}, {"parity", "N"}, {"flow", "hw"}}),
         "57600",
         {"cs8", "crtscts", "-ixon"}},
        {options({{"baudrate", "19200"}, {"flow", "XON"}}), "19200", {"ixon", "ixoff", "-crtscts"}},
        {options({{"baudrate", "460800"}, {"flow", "cts"}, {"stopbits", "2"}}),
         "460800",
         {"crtscts", "cstopb"}},
        {options({{"baudrate", "921600"}, {"flow", "sw"}}), "921600", {"ixon", "-crtscts"}},
        {options({{"baudrate", "300"}, {"flow", "none"}}), "300", {"-ixon", "-crtscts"}},
        // Fallbacks: three stop bits and a parity nobody knows give the defaults; 300 bits is
        // not an 8-bit number and falls back to 8.
        {options({{"stopbits", "3"}, {"parity", "mark"}, {"bits", "300"}}),
         "115200",
         {"cs8", "-cstopb", "-parenb"}},
    };
    // Each case opens a fresh port, applies only its own options and reads the terminal back
    // through stty. This way a setting left by one case cannot pass for the next. Words missing
    // from a case's list are not checked either way.
    for (const auto& c : cases) {
        SerialPort port(info.get());
        ASSERT_TRUE(port.open());
        port.setOptions(c.opts);
        ASSERT_TRUE(port.configure());
        const auto words = sttyWords(pty.path());
        EXPECT_EQ(sttySpeed(words), c.speed);
        for (const auto& w : c.words)
            EXPECT_TRUE(has(words, w)) << c.speed << ": " << w;
        port.close();
    }
    // The fallback case must configure successfully and also leave one log line per rejected
    // value. No line is checked for the 300 data bits.
    EXPECT_TRUE(CapturedLog::contains("SerialPort: invalid stopbits value 3"));
    EXPECT_TRUE(CapturedLog::contains("SerialPort: invalid parity type 'mark'"));
}

// A Linux pseudo-terminal holds 8 data bits without parity only: the kernel refuses anything
// else or silently keeps its own, and the port must report that instead of claiming success.
TEST_F(SerialFixture, SettingsTheTerminalRefusesAreReported)
{
    const struct {
        boost::property_tree::ptree opts;
        const char* line;
    } cases[] = {
        {options({{"bits", "7"}}), "SerialPort::configure failed: serial_port::character_size = 7"},
        {options({{"bits", "5"}}), "SerialPort::configure failed: serial_port::character_size = 5"},
        {options({{"bits", "6"}}), "SerialPort::configure failed: serial_port::character_size = 6"},
        {options({{"parity", "even"}}), "SerialPort::configure failed: serial_port::parity = 2"},
        {options({{"parity", "o"}}), "SerialPort::configure failed: serial_port::parity = 1"},
    };
    for (const auto& c : cases) {
        SerialPort port(info.get());
        ASSERT_TRUE(port.open());
        port.setOptions(c.opts);
        // Configure must return false. The log names the refused setting with a numeric value:
        // parity "o" appears as 1 and "even" as 2.
        EXPECT_FALSE(port.configure()) << c.line;
        EXPECT_TRUE(CapturedLog::contains(c.line)) << c.line;
    }
}

TEST_F(SerialFixture, NonStandardRateGoesThroughTermios2)
{
    if (!haveTool("stty") || !haveTool("python3"))
        GTEST_SKIP() << "stty or python3 missing";
    // These rates are not in stty's table, so only the termios2 read-back can confirm them.
    for (const char* rate : {"12345", "250000", "31250"}) {
        SerialPort port(info.get());
        ASSERT_TRUE(port.open());
        port.setOptions(options({{"baudrate", rate}, {"stopbits", "2"}, {"flow", "hw"}}));
        ASSERT_TRUE(port.configure()) << rate;
        EXPECT_EQ(termios2Speed(pty.path()), rate);
        // stty knows only the table's rates; the rest of the settings it shows all the same.
        const auto words = sttyWords(pty.path());
        EXPECT_TRUE(has(words, "cstopb") && has(words, "crtscts")) << rate;
        // Writing reads the rate back, which must work for any rate.
        const Bytes data{1, 2, 3};
        // A null count pointer is accepted. The bytes are checked on the device side instead, with
        // a 30 s bound for a loaded machine.
        EXPECT_TRUE(port.write(data.data(), 3, nullptr)) << rate;
        EXPECT_EQ(pty.receive(3, std::chrono::seconds(30)), data);
        port.close();
    }
}

TEST_F(SerialFixture, InvalidOptionsFailConfigure)
{
    const struct {
        boost::property_tree::ptree opts;
        const char* line;
    } cases[] = {
        {options({{"flow", "rtscts"}}), "SerialPort: invalid flow control 'rtscts'"},
        {options({{"bits", "9"}}), "Failed to configure serialport"},
        {options({{"bits", "4"}}), "Failed to configure serialport"},
        {options({{"baudrate", "0"}}), "SerialPort::configure failed: baudrate = 0"},
    };
    // Unlike the 300 of the fallback case, 9 and 4 data bits make configure fail outright. A rate
    // of 0 is refused rather than defaulted.
    for (const auto& c : cases) {
        SerialPort port(info.get());
        ASSERT_TRUE(port.open());
        port.setOptions(c.opts);
        EXPECT_FALSE(port.configure()) << c.line;
        EXPECT_TRUE(CapturedLog::contains(c.line)) << c.line;
    }
    if (!haveTool("stty"))
        GTEST_SKIP() << "stty not installed: the line settings are not read back";
    // The bad flow value applied nothing: no hardware flow control appeared.
    EXPECT_TRUE(has(sttyWords(pty.path()), "-crtscts"));
}

TEST_F(SerialFixture, DuplexModeIsExactText)
{
    // One port is reused for every case, so each case starts from the mode the case before it
    // left.
    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    const struct {
        const char* text;
        int mode;
    } cases[] = {{"ACW", 1}, {"acw", 1}, {"ACW2", 2}, {"duplex", 0}, {"Duplex", 0}};
    for (const auto& c : cases) {
        port.setOptions(options({{"duplex", c.text}}));
        EXPECT_TRUE(port.configure());
        EXPECT_EQ(port.getDuplexMode(), c.mode) << c.text;
    }
    EXPECT_TRUE(CapturedLog::contains("SerialPort: invalid duplexmode'acw'"));
}

TEST_F(SerialFixture, RtsSequencesOfTheDuplexModes)
{
    // At 115200 in duplex mode the write touches no RTS at all. At 9600, RTS is dropped, the port
    // waits until all 10 bytes are out and then raises it again. ACW waits before raising RTS,
    // with nothing yet sent. ACW2 raises RTS first and waits again after dropping it.
    const struct {
        const char* duplex;
        const char* baud;
        std::size_t length;
        std::vector<std::string> events;
    } cases[] = {
        {"duplex", "9600", 10, {"RTS off", "pause 14 after 10", "RTS on"}},
        {"duplex", "115200", 10, {}},
        {"ACW", "9600", 10, {"pause 500 after 0", "RTS on", "pause 200 after 10", "RTS off"}},
        {"ACW2", "115200", 100, {"RTS on", "pause 106 after 100", "RTS off", "pause 700 after 100"}},
    };
    for (const auto& c : cases) {
        // Each case gets a new recording port, starting with an empty event list and a received
        // count of zero.
        RecordingSerialPort port(info.get(), pty);
        ASSERT_TRUE(port.open());
        port.setOptions(options({{"duplex", c.duplex}, {"baudrate", c.baud}}));
        ASSERT_TRUE(port.configure());
        const Bytes data(c.length, 0x55);
        std::uint32_t written = 0;
        ASSERT_TRUE(port.write(data.data(), static_cast<std::uint32_t>(data.size()), &written));
        EXPECT_EQ(written, c.length);
        EXPECT_EQ(port.events, c.events) << c.duplex << " at " << c.baud;
        // Clears whatever the device side still holds, so the next port's "after N" counts only
        // its own bytes.
        pty.drain();
    }
}

TEST_F(SerialFixture, AcwWriteReallyPausesAroundTheBytes)
{
    // This uses the real SerialPort, whose pause actually sleeps. The 700 ms bound is the sum of
    // the 500 and 200 ms pauses the ACW sequence case expects.
    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    port.setOptions(options({{"duplex", "ACW"}}));
    ASSERT_TRUE(port.configure());
    const Bytes data{1, 2, 3};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.write(data.data(), 3, nullptr)) << "a refused RTS line does not fail the write";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_TRUE(CapturedLog::contains("SerialPort::configure failed: RTS setting"))
        << "a pseudo-terminal has no RTS line";
}

TEST_F(SerialFixture, BytesFlowBothWays)
{
    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    std::uint8_t buf[8];
    // 99 is a marker value: an empty read must overwrite it with 0 rather than leave the caller's
    // value.
    std::uint32_t count = 99;
    ASSERT_TRUE(port.read(buf, sizeof(buf), &count));
    EXPECT_EQ(count, 0u) << "nothing queued, no wait";

    // 3000 bytes numbered modulo 256, so a lost, repeated or reordered byte shows up in the
    // comparison.
    Bytes out(3000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(i);
    std::uint32_t written = 0;
    ASSERT_TRUE(port.write(out.data(), static_cast<std::uint32_t>(out.size()), &written));
    EXPECT_EQ(written, out.size());
    EXPECT_EQ(pty.receive(out.size(), std::chrono::seconds(30)), out);

    const Bytes in{0x7E, 0x00, 0x11, 0x13, 0xFF, 0x0A, 0x0D};
    pty.send(in);
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads at most 3 bytes at a time to exercise partial reads over the seven-byte input. On an
    // empty read it sleeps 2 ms, so the loop does not spin until the deadline.
    while (got.size() < in.size() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(port.read(buf, 3, &count));
        EXPECT_LE(count, 3u);
        got.insert(got.end(), buf, buf + count);
        if (!count)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got, in) << "raw mode: no byte is translated or swallowed";
    EXPECT_TRUE(port.isAlive());
}

TEST_F(SerialFixture, AFloodNobodyReadsKeepsOnlyTheNewestBytes)
{
    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    // Three times the queue's bound, in a pattern that tells where each byte stood.
    constexpr std::size_t kTotal = 3 * SerialPort::kMaxQueuedBytes + 12345;
    Bytes flood(kTotal);
    for (std::size_t i = 0; i < kTotal; ++i)
        flood[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 8));
    pty.send(flood);
    // Once the reading thread has taken the last byte, the queue holds exactly its bound.
    const std::uint64_t expectDropped = kTotal - SerialPort::kMaxQueuedBytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls because the reading thread takes the flood asynchronously. The 60 s bound only limits
    // a failing run.
    while (port.droppedBytes() < expectDropped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(port.droppedBytes(), expectDropped);
    EXPECT_EQ(CapturedLog::count("read queue full"), 1u) << "one line per overflow, not one per byte";

    Bytes got;
    std::uint8_t buf[1024];
    std::uint32_t count = 0;
    // Drains until a read returns nothing. No new bytes arrive after the flood, so the loop ends
    // having collected exactly the queue's contents.
    do {
        ASSERT_TRUE(port.read(buf, sizeof(buf), &count));
        got.insert(got.end(), buf, buf + count);
    } while (count > 0);
    EXPECT_EQ(got.size(), SerialPort::kMaxQueuedBytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), flood.end() - static_cast<std::ptrdiff_t>(got.size())))
        << "the oldest bytes went";

    // Drained, a new overflow is worth a new line.
    pty.send(Bytes(SerialPort::kMaxQueuedBytes + 1, 0x55));
    // K + 1 bytes into an emptied queue overflow it by exactly one byte. The drop count therefore
    // rises by one, and a second log line appears.
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port.droppedBytes() < expectDropped + 1 && std::chrono::steady_clock::now() < again)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(port.droppedBytes(), expectDropped + 1);
    EXPECT_EQ(CapturedLog::count("read queue full"), 2u);
}

TEST_F(SerialFixture, PeerClosingItsEndIsSeen)
{
    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    EXPECT_TRUE(port.isAlive());
    // Closing the leader side is the peer going away. isAlive is polled because the port notices
    // the loss asynchronously.
    pty.closeLeader();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port.isAlive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(port.isAlive());
}

TEST_F(SerialFixture, WriteGivesUpAfterItsTimeout)
{
    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.configure());
    // The 200 ms limit is checked against a 3 s bound. That leaves room for a loaded machine while
    // still catching a write that waits without limit.
    port.setWriteTimeout(std::chrono::milliseconds(200));
    // Nobody reads the other end: the terminal's buffer fills and the write must not hang.
    const Bytes big(1 << 20, 0x41);
    // 12345 is a marker value, checked after the failed write to show the count was not touched.
    std::uint32_t written = 12345;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port.write(big.data(), static_cast<std::uint32_t>(big.size()), &written));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(written, 12345u) << "the count is left alone on failure";
    // A write that timed out is expected to leave the port no longer alive.
    EXPECT_FALSE(port.isAlive());
}

TEST_F(SerialFixture, OpenFailureAndCloseAreQuick)
{
    SerialPortInfo missing("/dev/zib-no-such-tty", SerialPortHost::kDescription);
    SerialPort absent(&missing);
    EXPECT_FALSE(absent.open());
    EXPECT_FALSE(absent.isAlive());
    Bytes data{1};
    // An unopened port refuses writes instead of crashing on the missing device.
    EXPECT_FALSE(absent.write(data.data(), 1, nullptr));
    EXPECT_TRUE(CapturedLog::contains("Serial Port unavailable"));

    SerialPort port(info.get());
    ASSERT_TRUE(port.open());
    // Closes right after opening, with nothing to read. Any pending read must be cancelled rather
    // than waited out.
    const auto start = std::chrono::steady_clock::now();
    port.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << "close cancels the pending read";
    std::uint8_t buf[4];
    // 7 is a marker value: a failed read after close leaves the count untouched.
    std::uint32_t count = 7;
    EXPECT_FALSE(port.read(buf, 4, &count));
    EXPECT_EQ(count, 7u);
}

// The dive-computer simulators' own tests: the fault script, and the zar_sim and acw_sim
// programs answering real frames on their pseudo-terminal.
#include "tests/sim/DiveSimFaults.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace Sim;
using Bytes = std::vector<std::uint8_t>;

// Checks the fault script's tokens and separators, the error text for bad tokens, and how nth and
// times decide when a rule fires.
TEST(DiveSimFaults, ScriptsParseAndBadTokensAreNamed)
{
    // Three rules: ';' and the newline both end a rule, the text after '#' up to the line's end is
    // ignored, and 0x0F is read as hexadecimal 15.
    const auto rules =
        parseDiveFaultScript("cmd=5 n=3 silence; cmd=0x0F status=0 times=0 # comment\nlong=40");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].command, 5);
    EXPECT_EQ(rules[0].nth, 3u);
    EXPECT_EQ(rules[0].action, DiveFaultAction::Silence);
    EXPECT_EQ(rules[1].command, 15);
    EXPECT_EQ(rules[1].times, 0u);
    EXPECT_EQ(rules[1].action, DiveFaultAction::Status);
    // The third rule has no cmd=, so its command is empty and it is not tied to one command.
    EXPECT_FALSE(rules[2].command);
    EXPECT_EQ(rules[2].arg, 40u);
    // Each bad script must throw invalid_argument with "fault script" in its message: an action
    // missing, two actions, a command above a byte, n=0, an unknown word, and a non-numeric delay.
    for (const char* bad :
         {"cmd=5", "silence badsum", "cmd=300 silence", "n=0 silence", "frobnicate", "delay=x"}) {
        try {
            parseDiveFaultScript(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("fault script"), std::string::npos);
        }
    }
    DiveFaults faults;
    // With n=2 times=2, five calls for command 5 fire 0, 1, 1, 0, 0 rules: the first call comes
    // before the nth, the second and third fire, and after that both times are used up.
    faults.set(parseDiveFaultScript("cmd=5 n=2 times=2 silence"));
    std::vector<std::size_t> fired;
    for (int i = 0; i < 5; ++i)
        fired.push_back(faults.fire(5).size());
    EXPECT_EQ(fired, (std::vector<std::size_t>{0, 1, 1, 0, 0}));
    EXPECT_TRUE(faults.fire(6).empty());
}

namespace
{

// Runs a simulator program with its standard output on a pipe and takes the pseudo-terminal path
// from the first line it prints.
struct Program {
    pid_t pid = -1;
    std::string path;
    FILE* out = nullptr;

    Program(const std::string& program, const std::string& args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        // The child goes through sh -c so that args may carry shell redirections such as
        // "2>/dev/null"; exit code 127 means the exec failed.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::execl("/bin/sh", "sh", "-c", ("exec " + program + " " + args).c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        char line[256] = {};
        // Blocks until the program's first line or the end of its output; a program that exits on
        // bad options prints nothing to stdout, so path stays empty.
        if (out && std::fgets(line, sizeof(line), out)) {
            std::string text(line);
            // "pty /dev/pts/N\n" gives path "/dev/pts/N": the text from offset 4 up to the
            // newline.
            if (text.rfind("pty ", 0) == 0)
                path = text.substr(4, text.find('\n') - 4);
        }
    }
    // SIGTERM is the program's normal way to end, which runs its exit-time saving; the raw waitpid
    // status is returned for WIFEXITED and WEXITSTATUS.
    int stop()
    {
        int status = -1;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        if (out)
            std::fclose(out);
        return status;
    }
};

// Sends `request` on the pseudo-terminal and returns what comes back within a second, stopping
// at `want` bytes.
Bytes exchange(const std::string& path, const Bytes& request, std::size_t want)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return {};
    // Raw mode keeps the line discipline from echoing or translating the binary frame bytes.
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    (void)!::write(fd, request.data(), request.size());
    Bytes got;
    while (got.size() < want) {
        pollfd pfd{fd, POLLIN, 0};
        // The one-second limit applies to each wait for more bytes, not to the whole exchange.
        if (::poll(&pfd, 1, 1000) <= 0)
            break;
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    ::close(fd);
    return got;
}

} // namespace

TEST(DiveSimPrograms, ZarSimAnswersAQueryAndSavesItsEeprom)
{
    // The process id in the name keeps concurrent test runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() / ("zar-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Program sim(ZAR_SIM_PROGRAM, "--device-id 19 --eeprom-size 4096 --save-dir " + dir.string());
    ASSERT_FALSE(sim.path.empty());
    // A 4-byte 0x0F request; the answer echoes the command in byte 0 and carries the --device-id
    // value 19 in byte 3.
    const Bytes answer = exchange(sim.path, {0x0F, 0x00, 0x00, 0x0F}, 8);
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer[0], 0x0F);
    EXPECT_EQ(answer[2], 4);
    EXPECT_EQ(answer[3], 19);
    const int status = sim.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The saved file's length equals --eeprom-size, which shows both that the size option took
    // effect and that the EEPROM was saved at SIGTERM.
    EXPECT_EQ(std::filesystem::file_size(dir / "eeprom.bin"), 4096u);
    std::filesystem::remove_all(dir);
}

TEST(DiveSimPrograms, AcwSimAnswersTheWriteEnableAndRefusesBadOptions)
{
    Program sim(ACW_SIM_PROGRAM, "");
    ASSERT_FALSE(sim.path.empty());
    EXPECT_EQ(exchange(sim.path, {0x07, 0xA5, 0xA2}, 3), Bytes({0x07, 0x00, 0x07}));
    sim.stop();
    // 70000 is above the 65536-byte limit, so the program must exit with code 2; its error text on
    // stderr is thrown away by the shell.
    Program bad(ACW_SIM_PROGRAM, "--eeprom-size 70000 2>/dev/null");
    const int status = bad.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

/*
 * Starts a Python test server as a child process, reads its port from the first line the child
 * prints on a pipe and builds the base URL from it; the destructor ends the child with SIGTERM and
 * waits for it. makeTestPki writes openssl configuration into a new temporary directory and runs
 * openssl to make an authority and two leaf certificates signed by it, and removePki deletes that
 * directory. unusedPort and clearProxyEnvironment are small helpers for tests that need a port
 * with no listener or direct loopback requests.
 */
#include "TestServer.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zibtest
{

namespace
{

// Output is thrown away; the result is true only when the shell exits with 0, so a missing program
// also gives false.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

bool makeTestPki(TestPki& pki)
{
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards templ holds the name of the
    // directory it made.
    char templ[] = "/tmp/zib-rest-pki-XXXXXX";
    if (!::mkdtemp(templ))
        return false;
    // All paths are set before any openssl step runs, so removePki can delete the directory even
    // when a later step fails.
    pki.dir = templ;
    pki.caFile = pki.dir + "/ca.pem";
    pki.serverCert = pki.dir + "/server.pem";
    pki.serverKey = pki.dir + "/server.key";
    pki.otherCert = pki.dir + "/other.pem";
    pki.otherKey = pki.dir + "/other.key";
    const std::string d = pki.dir;
    {
        // The three streams close at the end of this block, so the files are complete before
        // openssl reads them.
        std::ofstream ca(d + "/ca.cnf");
        ca << "[req]\ndistinguished_name=dn\nx509_extensions=v3\n[dn]\n"
              "[v3]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\n";
        std::ofstream leaf(d + "/leaf.ext");
        leaf << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        std::ofstream other(d + "/other.ext");
        other << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                 "subjectAltName=DNS:other.example\n";
    }
    // Each key is a new P-256 EC key written without a passphrase (-nodes), so the server can load
    // it unattended.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return run("openssl req -x509" + ec + " -config " + d + "/ca.cnf -keyout " + d + "/ca.key -out " +
               pki.caFile + " -subj /CN=zib-test-ca -days 2") &&
           run("openssl req" + ec + " -keyout " + pki.serverKey + " -out " + d +
               "/server.csr -subj /CN=127.0.0.1") &&
           run("openssl x509 -req -in " + d + "/server.csr -CA " + pki.caFile + " -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/leaf.ext -out " + pki.serverCert) &&
           run("openssl req" + ec + " -keyout " + pki.otherKey + " -out " + d +
               "/other.csr -subj /CN=other.example") &&
           run("openssl x509 -req -in " + d + "/other.csr -CA " + pki.caFile + " -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/other.ext -out " + pki.otherCert);
}

void removePki(const TestPki& pki)
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; an empty dir means makeTestPki
    // never made a directory.
    if (!pki.dir.empty())
        std::filesystem::remove_all(pki.dir, ec);
}

TestServer::TestServer()
{
    start("tests/REST/test_server.py", {}, false);
}

TestServer::TestServer(const std::string& certFile, const std::string& keyFile)
{
    // An empty certificate path falls back to plain HTTP.
    if (certFile.empty())
        start("tests/REST/test_server.py", {}, false);
    else
        start("tests/REST/test_server.py", {"--cert", certFile, "--key", keyFile}, true);
}

TestServer::TestServer(const std::string& script, const std::vector<std::string>& args, bool tls)
{
    start(script, args, tls);
}

void TestServer::start(const std::string& scriptName, std::vector<std::string> args, bool tls)
{
    const std::string script = std::string(ZIB_SOURCE_DIR) + "/" + scriptName;
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end; both original descriptors are closed in the
    // child, so only that stdout keeps the pipe open there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string python = "python3";
    // argv is python3, the script, then the extra arguments; args is taken by value so data()
    // gives writable char pointers for posix_spawnp, which looks python3 up on PATH.
    std::vector<char*> argv{python.data(), const_cast<char*>(script.c_str())};
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&mPid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed first, so the read below sees end of file once the child's
    // stdout closes.
    if (rc != 0) {
        mPid = -1;
        ::close(fds[0]);
        return;
    }
    // The first line is the port; everything after it is ignored.
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the newline, blocking until the child prints it; if the child
    // exits first, line stays empty, atoi gives 0 and running() is false.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(fds[0]);
    mPort = std::atoi(line.c_str());
    mBase = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort);
}

TestServer::~TestServer()
{
    // mPid is -1 when the spawn failed; waitpid reaps the child so no zombie is left.
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        int status = 0;
        ::waitpid(mPid, &status, 0);
    }
}

int unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads; the socket is
    // closed without listen, so nothing listens there. The result stays 0 if bind or getsockname
    // fails.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

void clearProxyEnvironment()
{
    // Both spellings of each name are removed, since either case may be read.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

} // namespace zibtest

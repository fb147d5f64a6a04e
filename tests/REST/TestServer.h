// Starts tests/REST/test_server.py on 127.0.0.1 (a free port) for one test and stops it after.
// With TLS, a test certificate authority and server certificates are made by `openssl` into a
// temporary directory first; tests trust the authority through urdl::ssl::ca_file.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace zibtest
{

// The test certificates of one run: an authority, a server certificate for 127.0.0.1 and
// "localhost", and one for a different name ("other.example") signed by the same authority.
struct TestPki {
    std::string dir;
    std::string caFile;
    std::string serverCert;
    std::string serverKey;
    std::string otherCert;
    std::string otherKey;
};

// Makes the certificates with `openssl req` / `openssl x509`; false when openssl is missing or
// fails. The directory is removed by removePki.
bool makeTestPki(TestPki& pki);
void removePki(const TestPki& pki);

class TestServer
{
  public:
    // Plain HTTP, or TLS with the given certificate and key.
    TestServer();
    TestServer(const std::string& certFile, const std::string& keyFile);
    // Another Python server of the same kind (port on the first line of its output): `script`
    // (below the source tree) with `args`; https when `tls`.
    TestServer(const std::string& script, const std::vector<std::string>& args, bool tls);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool running() const { return mPort > 0; }
    int port() const { return mPort; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string base() const { return mBase; }

  private:
    void start(const std::string& script, std::vector<std::string> args, bool tls);

    pid_t mPid = -1;
    int mPort = 0;
    std::string mBase;
};

// A local port on which nothing listens (bound once, then closed).
int unusedPort();

// Every proxy variable is removed so requests to 127.0.0.1 go direct.
void clearProxyEnvironment();

} // namespace zibtest

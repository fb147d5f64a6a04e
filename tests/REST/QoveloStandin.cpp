#include "QoveloStandin.h"

#include <stdexcept>

#include <curl/curl.h>

#include "REST/QVConn.h"
#include "REST/WebConnection.h"

namespace zibtest
{

namespace
{

size_t collect(char* data, size_t size, size_t count, void* user)
{
    // Returning the full size tells curl the whole chunk was taken; any other value makes it abort
    // the transfer.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

QoveloStandin::QoveloStandin(bool tls, const std::string& scenario) : mTls(tls)
{
    std::vector<std::string> args;
    if (!scenario.empty())
        args = {"--scenario", std::string(ZIB_SOURCE_DIR) + "/" + scenario};
    if (tls) {
        // If the PKI cannot be made, the server is never started and mServer stays empty.
        if (!makeTestPki(mPki))
            return;
        args.insert(args.end(), {"--cert", mPki.serverCert, "--key", mPki.serverKey});
        Vivoda::WebConnection::mGlobalOptions.set_option(urdl::ssl::ca_file(mPki.caFile));
    }
    mServer = std::make_unique<TestServer>("tests/sim/qovelo_standin.py", args, tls);
}

QoveloStandin::~QoveloStandin()
{
    // The server is stopped before the global TLS options and PKI files it uses are removed.
    mServer.reset();
    if (mTls) {
        Vivoda::WebConnection::mGlobalOptions = urdl::option_set();
        removePki(mPki);
    }
}

void QoveloStandin::configure(Vivoda::QVConn& client) const
{
    client.setHost(base());
    client.setAppName("zibtest");
    client.setAppkey(kAppKey);
    client.setUserkey(kUserKey);
    client.setUserEmail(kEmail);
}

std::string QoveloStandin::control(const std::string& method, const std::string& path,
                                   const std::string& body) const
{
    CURL* curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    std::string answer;
    const std::string url = base() + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // "*" bypasses any proxy for every host, so proxy environment variables cannot divert control
    // requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (mTls)
        curl_easy_setopt(curl, CURLOPT_CAINFO, mPki.caFile.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        // The explicit size sends the body exactly as given instead of having curl take its length
        // with strlen.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // The handle is freed before the check, so it is released on both success and failure.
    if (rc != CURLE_OK)
        throw std::runtime_error(std::string("stand-in control request failed: ") + curl_easy_strerror(rc));
    return answer;
}

nlohmann::json QoveloStandin::requestLog() const
{
    return nlohmann::json::parse(control("GET", "/_standin/log", ""));
}

std::vector<std::string> QoveloStandin::requestLines() const
{
    std::vector<std::string> out;
    for (const auto& r : requestLog())
        out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
}

nlohmann::json QoveloStandin::state() const
{
    return nlohmann::json::parse(control("GET", "/_standin/state", ""));
}

void QoveloStandin::addFaults(const nlohmann::json& rules) const
{
    control("POST", "/_standin/faults", rules.dump());
}

void QoveloStandin::patchState(const nlohmann::json& members) const
{
    control("POST", "/_standin/state", members.dump());
}

void QoveloStandin::reset() const
{
    control("POST", "/_standin/reset", "");
}

} // namespace zibtest

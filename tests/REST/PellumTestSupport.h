// A proxy service pointed at the stand-in's proxy routes (scenario tests/sim/qovelo/
// pellum_scenario.json), the log library's data directory in a scratch directory, and readers of
// what the stand-in kept.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QoveloStandin.h"
#include "REST/PellumService.h"
#include "Storage/LogLibrary.h"
#include "tests/TestSupport.h"

namespace zibtest
{

inline std::string decodeBase64(const std::string& text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        // Characters outside the alphabet, padding and line breaks included, are skipped.
        if (at == std::string::npos)
            continue;
        // Each character adds six bits, and a byte is emitted whenever eight are available. For
        // "TWE=": T(19) and W(22) give 12 bits and emit 'M'; E(4) brings 10 bits and emits 'a';
        // the last two bits are dropped.
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

class PellumStandinTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        standin = std::make_unique<QoveloStandin>(false, "tests/sim/qovelo/pellum_scenario.json");
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        // The log library writes under this test's own TempDir.
        Vermila::LogLibrary::appInstance()->setDataPath(data.path().string());
        service = makeService();
    }
    void TearDown() override
    {
        EXPECT_FALSE(log.contains(QoveloStandin::kUserKey)) << "the user key reached the log";
        EXPECT_FALSE(log.contains(QoveloStandin::kEmail)) << "the e-mail address reached the log";
    }

    std::unique_ptr<Vivoda::PellumService> makeService() const
    {
        auto s = std::make_unique<Vivoda::PellumService>(QoveloStandin::kAppKey, standin->base());
        s->setAppName("zibtest");
        s->setUserkey(QoveloStandin::kUserKey);
        s->setUser(QoveloStandin::kEmail);
        return s;
    }

    // Requests the stand-in logged: "METHOD path".
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        for (const auto& r : standin->requestLog())
            out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return out;
    }
    // The raw query of each logged request, in order.
    std::vector<std::string> queries() const
    {
        std::vector<std::string> out;
        for (const auto& r : standin->requestLog())
            out.push_back(r["query"].get<std::string>());
        return out;
    }
    // Bodies of the proxy requests to `path`, as sent.
    std::vector<std::string> bodies(const std::string& path) const
    {
        std::vector<std::string> out;
        const auto state = standin->state();
        if (!state.contains("pellum"))
            return out;
        for (const auto& b : state["pellum"]["bodies"])
            if (b["path"] == path)
                out.push_back(decodeBase64(b["b64"].get<std::string>()));
        return out;
    }
    static std::size_t countOf(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    TestSupport::LogCapture log;
    TestSupport::TempDir data{"zib_pellum_"};
    std::unique_ptr<QoveloStandin> standin;
    std::unique_ptr<Vivoda::PellumService> service;
};

} // namespace zibtest

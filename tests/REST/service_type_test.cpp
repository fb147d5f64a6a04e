// Service types: names both ways, base URLs (settings over built-in defaults) and the byte rule
// of point-of-interest names.
#include <cstring>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "REST/ServiceType.h"

namespace
{

using Qovelo::ServiceType;

const char* const kNames[] = {"nightly",   "testing", "production", "partner",           "preprod",
                              "localhost", "exttest", "dev",        "cloudconnectivity", "fieldtest"};

TEST(ServiceType, TenNamesRoundTrip)
{
    for (int i = 0; i < 10; ++i) {
        // Two leading spaces and a trailing word check two things: extraction skips leading
        // whitespace, and it reads only one word. For example, "  preprod tail" reads as value 4
        // and leaves " tail" in the stream.
        std::istringstream in(std::string("  ") + kNames[i] + " tail");
        // Starting from unknown means a read that sets nothing cannot pass by accident.
        ServiceType type = Qovelo::unknown;
        in >> type;
        EXPECT_EQ(type, static_cast<ServiceType>(i)) << kNames[i];
        EXPECT_EQ(Qovelo::getServiceTypeStr(type), kNames[i]);
        std::ostringstream out;
        out << type;
        EXPECT_EQ(out.str(), kNames[i]);
    }
}

TEST(ServiceType, UnknownWordsAndValues)
{
    // Matching is exact and case-sensitive. Each text fails in its own way: a case difference, a
    // prefix, or extra characters. All of them read as unknown without setting failbit, because a
    // word was still extracted.
    for (const char* text : {"Production", "prod", "nightly2", "LOCALHOST"}) {
        std::istringstream in(text);
        // Starting from nightly shows that a failed match overwrites the value with unknown rather
        // than leaving it untouched.
        ServiceType type = Qovelo::nightly;
        in >> type;
        EXPECT_EQ(type, Qovelo::unknown) << text;
        EXPECT_FALSE(in.fail()) << text;
    }
    std::istringstream blank("    ");
    ServiceType type = Qovelo::nightly;
    // With only whitespace there is no word to read. The value is still set to unknown, and the
    // stream fails because nothing was extracted.
    blank >> type;
    EXPECT_EQ(type, Qovelo::unknown);
    EXPECT_TRUE(blank.fail());

    // These values lie outside 0..9. They get an empty base URL and the name "unknown".
    for (int value : {10, 11, -1}) {
        EXPECT_EQ(Qovelo::getServerUrl(static_cast<ServiceType>(value)), "") << value;
        EXPECT_EQ(Qovelo::getServiceTypeStr(static_cast<ServiceType>(value)), "unknown") << value;
    }
}

TEST(ServiceType, DefaultBaseUrlsKeepSchemeAndPortOnReservedHosts)
{
    // An empty reader means no setting is consulted, so every URL below is a built-in default.
    Qovelo::setServerSettingReader({});
    // Each row gives the scheme the URL must start with and the ending it must have. Partner keeps
    // port 4443, and fieldtest keeps a trailing slash.
    struct Row {
        ServiceType type;
        const char* prefix;
        const char* suffix;
    };
    const Row rows[] = {
        {Qovelo::nightly, "http://", ".invalid"},     {Qovelo::testing, "http://", ".invalid"},
        {Qovelo::production, "https://", ".invalid"}, {Qovelo::partner, "https://", ".invalid:4443"},
        {Qovelo::preprod, "https://", ".invalid"},    {Qovelo::exttest, "http://", ".invalid"},
        {Qovelo::dev, "http://", ".invalid"},         {Qovelo::cloudconnectivity, "http://", ".invalid"},
        {Qovelo::fieldtest, "http://", ".invalid/"},
    };
    for (const Row& row : rows) {
        const std::string url = Qovelo::getServerUrl(row.type);
        // rfind with position 0 returns 0 only when the URL begins with the prefix.
        EXPECT_EQ(url.rfind(row.prefix, 0), 0u) << url;
        // The size check runs first so the offset size - strlen(suffix) cannot wrap. For partner,
        // the suffix is 13 characters, so the last 13 characters must be ".invalid:4443".
        EXPECT_TRUE(url.size() > std::strlen(row.suffix) &&
                    url.compare(url.size() - std::strlen(row.suffix), std::string::npos, row.suffix) == 0)
            << url;
    }
    // Localhost is not in the table; its URL is compared whole, port included.
    EXPECT_EQ(Qovelo::getServerUrl(Qovelo::localhost), "http://127.0.0.1:1417");
}

TEST(ServiceType, SettingsReplaceTheBaseUrl)
{
    std::vector<std::string> asked;
    Qovelo::setServerSettingReader([&asked](const std::string& key) -> std::optional<std::string> {
        asked.push_back(key);
        if (key == "WebService.server.production")
            return std::string("https://127.0.0.1:8443");
        if (key == "WebService.server.dev")
            return std::string(); // empty: the default stays
        return std::nullopt;
    });
    // A non-empty setting replaces the default verbatim, scheme and port included.
    EXPECT_EQ(Qovelo::getServerUrl(Qovelo::production), "https://127.0.0.1:8443");
    EXPECT_EQ(Qovelo::getServerUrl(Qovelo::dev), "http://dev.qovelo.invalid");
    EXPECT_EQ(Qovelo::getServerUrl(Qovelo::unknown), "");
    // The reader is cleared before the check because the lambda refers to the local vector.
    // Clearing it also gives later tests the built-in defaults.
    Qovelo::setServerSettingReader({});
    EXPECT_EQ(asked, (std::vector<std::string>{"WebService.server.production", "WebService.server.dev"}));
}

TEST(ServiceType, PoiNameBytes)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // The empty name is valid. Listed ASCII punctuation passes, while the other punctuation, tab,
    // DEL and an embedded NUL fail. Some two-byte sequences pass and others fail depending on
    // their bytes. A continuation byte with no lead byte fails.
    const Case cases[] = {
        {"", true},
        {"Hut 1, (north) \"A\"/B: 50% +?!'-.", true},
        {"Caf\xC3\xA9", true}, // é
        {"\xC3\x90", false},   // Ð
        {"\xC3\x97", false},   // ×
        {"\xC3\x80\xC3\x8F\xC3\xBF\xC3\xB1", true},
        {"20\xC2\xB0", true},    // °
        {"\xC2\xA9", false},     // ©
        {"\xE2\x82\xAC", false}, // € refused at its lead byte
        {"a_b", false},
        {"a&b", false},
        {"a#b", false},
        {"a$b", false},
        {"a*b", false},
        {"a;b", false},
        {"a<b", false},
        {"a=b", false},
        {"a>b", false},
        {"a@b", false},
        {"a[b", false},
        {"a\\b", false},
        {"a^b", false},
        {"a`b", false},
        {"a{b", false},
        {"a|b", false},
        {"a~b", false},
        {"a\x7F", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"end\xC3", true}, // a lead byte last
        {"\xC3"
         "a",
         true},                  // a lead byte before ASCII
        {"\xA9", false},         // continuation without lead
        {"\xC3\xA9\xA9", false}, // continuation after continuation
        {"\xC2\xC3\xA9", true},
    };
    // PrintToString escapes the non-printable bytes and the NUL, so a failing case can be read in
    // the output.
    for (const Case& c : cases)
        EXPECT_EQ(Qovelo::isValidPOIName(c.name), c.valid) << testing::PrintToString(c.name);
}

} // namespace

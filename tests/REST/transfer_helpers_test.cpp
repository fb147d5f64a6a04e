// The pure parts of the transfer: masking keys in logged URLs, reading header lines, and the
// decision to follow a redirect.
#include <gtest/gtest.h>

#include "REST/HttpTransfer.h"

using namespace Vivoda::detail;

// Each row pairs a logged URL with its expected masked form. The values of appkey, userkey and
// email are masked whatever their letter case and whether they are percent-encoded, trimmed or
// given an array suffix. A name with no '=' stays as it is, and an empty value still becomes ***.
// Names that only contain a key, such as myappkey, appkeys or app+key, are kept. Everything after
// '#' becomes ***, even when the fragment is empty.
TEST(MaskUrlSecrets, Table)
{
    // In the fifth row the appkey after '#' is not masked as a parameter; it goes away with the
    // whole fragment. In "app%4" the escape is incomplete, and that text is left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/p?appname=a&appkey=K&userkey=U&email=e%40x&serial=1",
         "https://h/p?appname=a&appkey=***&userkey=***&email=***&serial=1"},
        {"https://h/p?APPKEY=K", "https://h/p?APPKEY=***"},
        {"https://h/p?appkey=", "https://h/p?appkey=***"},
        {"https://h/p?appkey", "https://h/p?appkey"},
        {"https://h/p?x=1&&userkey=U#frag&appkey=F", "https://h/p?x=1&&userkey=***#***"},
        {"https://h/p?myappkey=K&appkeys=L", "https://h/p?myappkey=K&appkeys=L"},
        {"https://h/p", "https://h/p"},
        {"?email=a", "?email=***"},
        {"", ""},
        // Names as the server decodes them, and ';' as a separator.
        {"https://h/p?app%6Bey=K&%61ppKey=L&user+key=M", "https://h/p?app%6Bey=***&%61ppKey=***&user+key=M"},
        {"https://h/p?a=1;appkey=K;email%3D=x", "https://h/p?a=1;appkey=***;email%3D=x"},
        {"https://h/p?%65mail=e&app%4", "https://h/p?%65mail=***&app%4"},
        // Keys a server trims or reads as an array, and the fragment, whatever it holds.
        {"https://h/p?appkey%00=K&appkey[]=L&+appkey=M&appkey%20=N",
         "https://h/p?appkey%00=***&appkey[]=***&+appkey=***&appkey%20=***"},
        {"https://h/p?%09UserKey%0D%0A=K&email%5B0%5D=L&appkey%5b=M&%00%00email=N",
         "https://h/p?%09UserKey%0D%0A=***&email%5B0%5D=***&appkey%5b=***&%00%00email=***"},
        {"https://h/p?app+key=K&appkeyx[]=L&x[appkey]=M", "https://h/p?app+key=K&appkeyx[]=L&x[appkey]=M"},
        {"https://h/p#appkey=K", "https://h/p#***"},
        {"https://h/p#a?appkey=K", "https://h/p#***"},
        {"https://h/p?a=1#", "https://h/p?a=1#***"},
    };
    // The input is streamed into the failure message, so a failing row names itself.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(maskUrlSecrets(in), out) << in;
}

// Each line is fed with its CRLF. The 100 Continue line and the blank line after it give More.
// Only the blank line after the 302 header gives FinalHeaderComplete, and header() keeps that
// final answer's lines alone. The Location name is matched without regard to case, and its value
// is trimmed on both sides ("  /next " becomes "/next").
TEST(ResponseHeaderReader, StatusLocationAndInterimAnswers)
{
    ResponseHeaderReader r;
    using E = ResponseHeaderReader::Event;
    EXPECT_EQ(r.addLine("HTTP/1.1 100 Continue\r\n"), E::More);
    EXPECT_EQ(r.addLine("\r\n"), E::More); // an interim answer ends no header
    EXPECT_EQ(r.addLine("HTTP/1.1 302 Found\r\n"), E::More);
    EXPECT_EQ(r.addLine("LOCATION:  /next \r\n"), E::More);
    EXPECT_EQ(r.addLine("\r\n"), E::FinalHeaderComplete);
    EXPECT_EQ(r.status(), 302);
    EXPECT_EQ(r.location(), "/next");
    EXPECT_EQ(r.header(), "HTTP/1.1 302 Found\r\nLOCATION:  /next \r\n\r\n");

    // A four-digit status is rejected: status() tests false, and the blank line that follows still
    // gives More rather than FinalHeaderComplete.
    ResponseHeaderReader odd;
    odd.addLine("HTTP/1.1 2000 Odd\r\n");
    EXPECT_FALSE(odd.status());
    EXPECT_EQ(odd.addLine("\r\n"), E::More);

    // A single 300 KiB line after the status line is answered with TooLong, so the reader's limit
    // is below that size.
    ResponseHeaderReader big;
    big.addLine("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(big.addLine(std::string(300 * 1024, 'x')), E::TooLong);
}

// Relative locations resolve against the first URL: "/v1/b" replaces the path, and "b?x=1"
// resolves within "/v1/". Host names compare without regard to case, and an explicit :443 is
// accepted. A redirect is refused for another port or host, for userinfo, a protocol-relative
// form, any scheme other than https, or an empty location. Hops 0 to 4 are followed and hop 5 is
// not. Statuses 300, 304 and 200 are never followed.
TEST(RedirectTarget, OnlyHttpsToTheSameHostAndOnlyAFewTimes)
{
    const std::string from = "https://api.example.org/v1/a?appkey=K";
    struct Case {
        int status;
        const char* location;
        int hop;
        const char* expected; // nullptr: not followed
    };
    const Case cases[] = {
        {302, "/v1/b", 0, "https://api.example.org/v1/b"},
        {301, "b?x=1", 0, "https://api.example.org/v1/b?x=1"},
        {307, "https://API.EXAMPLE.ORG:443/c", 0, "https://API.EXAMPLE.ORG:443/c"},
        {307, "https://API.EXAMPLE.ORG:8443/c", 0, nullptr}, // same host, another port: another server
        {308, "https://api.example.org/d", 4, "https://api.example.org/d"},
        {308, "https://api.example.org/d", 5, nullptr},
        {303, "http://api.example.org/e", 0, nullptr},
        {302, "https://evil.example/f", 0, nullptr},
        {302, "//evil.example/g", 0, nullptr},
        {302, "https://api.example.org@evil.example/h", 0, nullptr},
        {302, "ftp://api.example.org/i", 0, nullptr},
        {302, "https://user:pw@api.example.org/i", 0, nullptr},
        {302, "https:/@API.example.org:8", 0, nullptr},
        {302, "", 0, nullptr},
        {300, "/j", 0, nullptr},
        {304, "/k", 0, nullptr},
        {200, "/l", 0, nullptr},
    };
    for (const auto& c : cases) {
        // The same URL is passed for both URL arguments.
        const auto target = redirectTarget(c.status, c.location, from, from, c.hop);
        if (c.expected)
            EXPECT_EQ(target.value_or("<none>"), c.expected) << c.location;
        else
            EXPECT_FALSE(target) << c.location;
    }
}

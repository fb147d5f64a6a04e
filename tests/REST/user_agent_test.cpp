// User-agent text, host description sources, Content-Length parsing, option set and HTTP category.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "REST/DownloadCallback.h"
#include "REST/UserAgent.h"
#include "platform/hostinfo/HostInfo.h"
#include "platform/http/http_options.h"

namespace
{

// Makes a unique file from the mkstemp template and closes the descriptor. It then reopens the
// file by path to write the text and returns the path; the caller removes it. A failed mkstemp is
// recorded as a test failure, but the function still goes on.
std::string writeTemp(const std::string& text)
{
    char path[] = "/tmp/zib-rest-host-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << text;
    return path;
}

} // namespace

// The OS text is put between fixed frame parts, and its spaces are turned into underscores: "12
// (bookworm) x" becomes "12_(bookworm)_x". An empty text gives "(OSX=)".
TEST(UserAgent, FrameWithThisSystemsValues)
{
    const std::string version = ZIB_VERSION;
    EXPECT_EQ(Vivoda::composeUserAgent("12"), "Vermila/" + version + " (OSX=12) ViVODA/1.0");
    EXPECT_EQ(Vivoda::composeUserAgent("12 (bookworm) x"),
              "Vermila/" + version + " (OSX=12_(bookworm)_x) ViVODA/1.0");
    EXPECT_EQ(Vivoda::composeUserAgent(""), "Vermila/" + version + " (OSX=) ViVODA/1.0");
    EXPECT_EQ(Vivoda::vivodaVersion, "ViVODA/1.0");

    // getUserAgent must equal composeUserAgent applied to the os value from hostInfo; model and
    // cpu are only needed as output arguments.
    std::string model, os, cpu;
    platform::hostinfo::hostInfo().getSystemInfo(model, os, cpu);
    EXPECT_EQ(Vivoda::getUserAgent(), Vivoda::composeUserAgent(os));
}

// readOsReleaseVersion returns the VERSION_ID value with double or single quotes stripped. With no
// VERSION_ID line, an empty file or a missing file it returns false and leaves the output string
// unchanged.
TEST(UserAgent, HostDescriptionSources)
{
    struct Case {
        const char* text;
        bool found;
        const char* version;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", true, "12"},
        {"VERSION_ID=22.04\n", true, "22.04"},
        {"VERSION_ID='3.19.1'\n", true, "3.19.1"},
        {"NAME=Arch\nID=arch\n", false, "unchanged"},
        {"", false, "unchanged"},
    };
    for (const auto& c : cases) {
        const std::string path = writeTemp(c.text);
        std::string version = "unchanged";
        EXPECT_EQ(platform::hostinfo::readOsReleaseVersion(path, version), c.found) << c.text;
        EXPECT_EQ(version, c.version);
        std::remove(path.c_str());
    }
    std::string version = "unchanged";
    EXPECT_FALSE(platform::hostinfo::readOsReleaseVersion("/nonexistent/os-release", version));
    EXPECT_EQ(version, "unchanged");

    // Only the first "model name" entry is taken, with the text after ": "; the second processor's
    // "second" is ignored.
    const std::string cpuinfo =
        writeTemp("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
                  "processor\t: 1\nmodel name\t: second\n");
    std::string cpu;
    EXPECT_TRUE(platform::hostinfo::readCpuModelName(cpuinfo, cpu));
    EXPECT_EQ(cpu, "Intel(R) Xeon(R) CPU @ 2.20GHz");
    std::remove(cpuinfo.c_str());
}

// In this table 0 stands for absent, unreadable or out of range. The name matches in any case, but
// a value right after the colon with no space is not read. Spaces and tabs before the digits are
// skipped, a sign is accepted, and reading stops at the first non-digit ("12abc" gives 12). The
// first of two headers wins. Any value outside int32 gives 0, while -2147483648 is kept.
// X-Content-Length does not match. A value is never taken from the next line.
TEST(ParseContentLength, Table)
{
    struct Case {
        const char* header;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length: 42\r\n\r\n", 42},
        {"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\n", 0},
        {"Content-Length:42\r\n", 0},
        {"Content-Length: 5\r\nContent-Length: 9\r\n", 5},
        {"CONTENT-LENGTH: \t 12abc\r\n", 12},
        {"Content-Length: +7\n", 7},
        {"Content-Length: -3\n", -3},
        {"Content-Length: abc\n", 0},
        {"Content-Length: \n", 0},
        {"Content-Length: 2147483647\n", 2147483647},
        {"Content-Length: 2147483648\n", 0},
        {"Content-Length: -2147483648\n", -2147483647 - 1},
        {"Content-Length: 99999999999999999999999\n", 0},
        {"X-Content-Length: 9\nContent-Length: 4\n", 4},
        {"Content-Length:\n: 8\n", 0},
        {"Content-Length", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vivoda::Util::parseContentLength(c.header), c.expected) << c.header;
}

// The default headersReceived parses the header and passes the length to setContentLength. The
// starting value of 99 makes a missed call show.
TEST(ParseContentLength, DefaultHeadersReceivedForwardsTheLength)
{
    struct Receiver : Vivoda::DownloadCallback {
        std::uint32_t length = 99;
        void setContentLength(std::uint32_t n) override { length = n; }
    } r;
    r.headersReceived("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
    EXPECT_EQ(r.length, 1234u);
}

// Options are kept by type: setting user_agent a second time replaces the value, so two types give
// size 2. An option never set reads as empty. The copy keeps its values after clear_option on the
// original.
TEST(OptionSet, TypedValuesEmptyWhenNeverSet)
{
    urdl::option_set set;
    EXPECT_TRUE(set.get_option<urdl::http::user_agent>().empty());
    set.set_option(urdl::http::user_agent("a"));
    set.set_option(urdl::http::request_content_type("t"));
    set.set_option(urdl::http::user_agent("b"));
    EXPECT_EQ(set.get_option<urdl::http::user_agent>().value(), "b");
    EXPECT_EQ(set.size(), 2u);

    urdl::option_set copy = set;
    set.clear_option<urdl::http::user_agent>();
    EXPECT_TRUE(set.get_option<urdl::http::user_agent>().empty());
    EXPECT_EQ(copy.get_option<urdl::http::user_agent>().value(), "b");
    EXPECT_EQ(copy.get_option<urdl::http::request_content_type>().value(), "t");
    EXPECT_TRUE(copy.get_option<urdl::http::request_content>().empty());
}

// make_error_code puts an HTTP status into a category named "HTTP", with the status as the value
// and its reason phrase as the message. A status it does not know, such as 799, gives "Unknown
// status". The same number in the generic category is a different code.
TEST(HttpCategory, NameValueAndReasonPhrase)
{
    const auto ec = urdl::http::make_error_code(404);
    EXPECT_STREQ(ec.category().name(), "HTTP");
    EXPECT_EQ(ec.value(), 404);
    EXPECT_EQ(ec.message(), "Not Found");
    EXPECT_EQ(urdl::http::make_error_code(201).message(), "Created");
    EXPECT_EQ(urdl::http::make_error_code(799).message(), "Unknown status");
    EXPECT_NE(ec, boost::system::error_code(404, boost::system::generic_category()));
}

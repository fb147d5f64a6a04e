// Malformed server answers: each gives a clear outcome in every response mode, and none crashes,
// hangs or is taken for success.
#include "RestTestSupport.h"

using namespace zibtest;
using Vivoda::WebConnection;

namespace
{

// Collects every chunk the downloader passes in, so the whole body can be compared once
// downloadFile returns.
struct MalformedCollect : Vivoda::DownloadCallback {
    std::string body;
    void dataReceived(const std::uint8_t* b, std::uint32_t n) override
    {
        // Appending by count n, not up to a NUL, keeps any zero bytes in the body.
        body.append(reinterpret_cast<const char*>(b), n);
    }
};

// What a call gave: "ok:<body>" or "<category>:<value>".
std::string outcomeOf(const std::function<std::string()>& call)
{
    // Folding success and VivodaException into one string lets a single expected value cover both:
    // a 302 answer yields "HTTP:302", and a protocol error yields "generic:" followed by the
    // EPROTO number.
    try {
        return "ok:" + call();
    } catch (const Vivoda::VivodaException& e) {
        return std::string(e.what().category().name()) + ":" + std::to_string(e.what().value());
    }
}

} // namespace

TEST_F(RestTest, MalformedAnswers)
{
    // EPROTO and EFBIG are errors in the generic (errno) category; in the table below, EFBIG is
    // expected only for the huge_length path.
    const std::string eproto = "generic:" + std::to_string(EPROTO);
    const std::string efbig = "generic:" + std::to_string(EFBIG);
    // Each row names a server path under /malformed/ and gives the expected outcome for the text
    // get, the binary get and the streamed download, in that order.
    struct Case {
        const char* kind;
        std::string text;
        std::string binary;
        std::string download;
    };
    const std::vector<Case> cases = {
        {"garbage", eproto, eproto, eproto},
        {"bad_status", eproto, eproto, eproto},
        {"no_blank_line", eproto, eproto, eproto},
        {"negative_length", eproto, eproto, eproto},
        {"huge_length", efbig, efbig, efbig},
        {"two_lengths", eproto, eproto, eproto},
        {"bad_chunk", eproto, eproto, eproto},
        {"short_chunk", eproto, eproto, eproto},
        {"huge_header", eproto, eproto, eproto},
        {"many_headers", eproto, eproto, eproto},
        {"no_status_line", eproto, eproto, eproto},
        {"nul_in_header", eproto, eproto, eproto},
        {"status_999", "HTTP:999", "HTTP:999", "HTTP:999"},
        {"status_1000", eproto, eproto, eproto},
        {"only_interim", eproto, eproto, eproto},
        {"redirect_no_location", "HTTP:302", "HTTP:302", "HTTP:302"},
        {"redirect_bad_location", "HTTP:302", "HTTP:302", "HTTP:302"},
        {"until_close", "ok:body until close", "ok:body until close", "ok:body until close"},
    };
    // Each case gets its own WebConnection, which the text and binary calls share; downloadFile is
    // static and uses none.
    for (const auto& c : cases) {
        // SCOPED_TRACE tags every failure in this iteration with the case's kind, so a mismatch
        // shows which malformed answer caused it.
        SCOPED_TRACE(c.kind);
        const std::string url = server->base() + "/malformed/" + c.kind;
        WebConnection conn;
        EXPECT_EQ(outcomeOf([&] { return conn.get(url); }), c.text);
        EXPECT_EQ(outcomeOf([&] {
                      std::unique_ptr<std::uint8_t[]> buffer;
                      std::uint32_t size = 0;
                      conn.getBinaryFullPath(url, buffer, size);
                      // The string is built from the pointer and the returned size, so the binary
                      // body is compared in full even if it holds zero bytes.
                      return std::string(reinterpret_cast<char*>(buffer.get()), size);
                  }),
                  c.binary);
        EXPECT_EQ(outcomeOf([&] {
                      MalformedCollect sink;
                      WebConnection::downloadFile(url, &sink);
                      return sink.body;
                  }),
                  c.download);
    }
}

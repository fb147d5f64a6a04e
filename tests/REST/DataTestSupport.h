// Shared pieces of the data-activity tests: the stand-in started on the data scenario, a client
// configured for it, activity data filled as the facade's jobs fill it, and compressed route points.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "QoveloStandin.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "SettingsTestSupport.h"

namespace zibtest
{

// Base64 of a gzip stream of `content`, the form of "CompressedRoutePoints"; `breakCrc` spoils
// the stream's CRC.
inline std::string gzipBase64(const std::string& content, bool breakCrc = false)
{
    z_stream s{};
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, content.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    s.avail_in = static_cast<uInt>(content.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    if (breakCrc)
        out[out.size() - 8] = static_cast<char>(out[out.size() - 8] ^ 0x5A);
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 2 < out.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(out[i]) << 16) |
                           (static_cast<unsigned char>(out[i + 1]) << 8) |
                           static_cast<unsigned char>(out[i + 2]);
        for (int k = 3; k >= 0; --k)
            text += kAlphabet[(v >> (6 * k)) & 63];
    }
    if (i < out.size()) {
        unsigned v = static_cast<unsigned char>(out[i]) << 16;
        if (i + 1 < out.size())
            v |= static_cast<unsigned char>(out[i + 1]) << 8;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += i + 1 < out.size() ? kAlphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

class DataStandinTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearProxyEnvironment();
        if (!TestSupport::haveTool("python3"))
            GTEST_SKIP() << "python3 is needed for the service stand-in";
        loadAdapters();
        standin = std::make_unique<QoveloStandin>(false, "tests/sim/qovelo/data_scenario.json");
        ASSERT_TRUE(standin->running()) << "the stand-in did not start";
        client = boost::make_shared<Vivoda::QVConn>();
        standin->configure(*client);
    }
    void TearDown() override
    {
        EXPECT_FALSE(log.contains(QoveloStandin::kUserKey)) << "the user key reached the log";
    }

    // New data for one job on `tree`, as the facade fills it.
    boost::shared_ptr<Vivoda::QSContextData> newData(pt::ptree* tree)
    {
        auto data = boost::make_shared<Vivoda::QSContextData>();
        data->mConnection = client;
        data->mUser = "ann";
        data->mDeviceTree = tree;
        if (tree) {
            data->mSerial = tree->get<std::string>("device.serial", "");
            data->mModel = tree->get<std::string>("device.model", "");
            data->mSoftwareVersion = tree->get<std::string>("device.version.software", "");
        }
        return data;
    }

    // "METHOD path" of every logged request.
    std::vector<std::string> requests() const { return standin->requestLines(); }

    TestSupport::LogCapture log;
    std::unique_ptr<QoveloStandin> standin;
    boost::shared_ptr<Vivoda::QVConn> client;
};

} // namespace zibtest

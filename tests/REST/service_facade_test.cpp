// The service interface: factory, result codes, identity, URLs and user keys.
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "REST/QVConn.h"
#include "REST/QoveloService.h"
#include "REST/WebService.h"
#include "tests/TestSupport.h"

namespace
{

using Vivoda::QoveloService;
using Vivoda::ServiceCode;
using Vivoda::WebService;

TEST(ServiceFacade, StatusCodesFollowTheTable)
{
    // Each row pairs a raw ServiceCode value with the HTTP status expected for it. Values with no
    // entry in the table, such as 7 and -1, fall back to 500.
    const struct {
        int code;
        std::uint16_t status;
    } cases[] = {{0, 500},   {1, 200},   {200, 200}, {202, 500}, {400, 400}, {401, 401},
                 {403, 500}, {404, 404}, {408, 408}, {409, 500}, {417, 500}, {500, 500},
                 {501, 501}, {502, 500}, {503, 503}, {504, 500}, {7, 500},   {-1, 500}};
    for (const auto& c : cases)
        EXPECT_EQ(Vivoda::webResultToStatusCode(static_cast<ServiceCode>(c.code)), c.status) << c.code;
}

TEST(ServiceFacade, CodesPrintTheirNamesAndStrangersNothing)
{
    std::ostringstream out;
    // A value with no name prints as nothing, so two separators stand side by side in the expected
    // output.
    out << Vivoda::ServiceDataUpdated << "|" << Vivoda::ServiceFailed << "|" << static_cast<ServiceCode>(7)
        << "|" << Vivoda::ServiceGatewayTimeout;
    EXPECT_EQ(out.str(), "ServiceDataUpdated|ServiceFailed||ServiceGatewayTimeout");
}

TEST(ServiceFacade, CreateByTypeUsesTheTableServer)
{
    TestSupport::LogCapture log;
    // The factory is given a service type instead of a URL. The object it returns must be a
    // QoveloService.
    std::unique_ptr<WebService> service(WebService::create("app-key-123", Qovelo::production, false));
    ASSERT_NE(dynamic_cast<QoveloService*>(service.get()), nullptr);
    EXPECT_EQ(service->getServiceType(), Qovelo::production);
    EXPECT_EQ(service->getServerUrl(), Qovelo::getServerUrl(Qovelo::production));
    EXPECT_EQ(service->getServiceTypeStr(), "production");
    EXPECT_EQ(service->getAppKey(), "app-key-123");
    // The log shows the key only by its length: "app-key-123" is 11 bytes. Production is logged as
    // serviceType=2.
    EXPECT_TRUE(log.contains("WebService::create. appKey=<11 bytes>, serviceType=2, thruPellum=0"));
    // Checks that the raw key text appears nowhere in the captured log.
    EXPECT_FALSE(log.contains("app-key-123")) << "the application key reached the log";

    auto* direct = static_cast<QoveloService*>(service.get());
    // setUrl changes the client URL that getUrl returns. Yet for a service created by type,
    // getServerUrl keeps reporting the table URL for production.
    direct->setUrl("http://127.0.0.1:9/x");
    EXPECT_EQ(direct->getUrl(), "http://127.0.0.1:9/x");
    EXPECT_EQ(service->getServerUrl(), Qovelo::getServerUrl(Qovelo::production));
}

TEST(ServiceFacade, CreateByUrlHasTheUnknownType)
{
    // A service created from a URL reports the unknown type and returns that URL as its server
    // URL.
    std::unique_ptr<WebService> given(WebService::create("k", std::string("http://127.0.0.1:1/api"), false));
    EXPECT_EQ(given->getServiceType(), Qovelo::unknown);
    EXPECT_EQ(given->getServiceTypeStr(), "unknown");
    EXPECT_EQ(given->getServerUrl(), "http://127.0.0.1:1/api");

    // An empty URL is taken as it is: both the server URL and the client URL stay empty.
    std::unique_ptr<WebService> empty(WebService::create("k", std::string(), false));
    EXPECT_EQ(empty->getServerUrl(), "");
    EXPECT_EQ(static_cast<QoveloService*>(empty.get())->getUrl(), "");

    // A named type with a URL follows the client's base URL.
    QoveloService named("k", Qovelo::testing, "http://127.0.0.1:2");
    // Built with an explicit URL, the service's getServerUrl follows later setUrl calls, unlike
    // the factory-made production service above.
    named.setUrl("http://127.0.0.1:3");
    EXPECT_EQ(named.getServerUrl(), "http://127.0.0.1:3");
}

TEST(ServiceFacade, CreateUrlAppendsTheKeyUnescaped)
{
    QoveloService service("a&b", Qovelo::unknown, "http://127.0.0.1:5");
    // The path is joined to the base URL unescaped, spaces included.
    EXPECT_EQ(service.createUrl("/p q", false), "http://127.0.0.1:5/p q");
    // With `true` the key is added as "?appkey=" plus the key unescaped, so an `&` in the key
    // splits the query.
    EXPECT_EQ(service.createUrl("/p", true), "http://127.0.0.1:5/p?appkey=a&b");
    service.setAppkey("");
    // An empty key still adds the parameter, with an empty value.
    EXPECT_EQ(service.createUrl("/p", true), "http://127.0.0.1:5/p?appkey=");
}

TEST(ServiceFacade, IdentityReachesTheClient)
{
    QoveloService service("k", Qovelo::unknown, "");
    service.setUserkey("uk");
    EXPECT_EQ(service.getUserkey(), "uk");
    std::string stamp = "keep";
    // This call is not implemented and returns ServiceNotImplemented. It must leave the caller's
    // string as it was.
    EXPECT_EQ(service.getSettingsSyncTimestamp(stamp), Vivoda::ServiceNotImplemented);
    EXPECT_EQ(stamp, "keep");
}

TEST(ServiceFacade, UserKeysAreAlphanumericDistinctAndNeverLogged)
{
    TestSupport::LogCapture log;
    QoveloService service("k", Qovelo::unknown, "");
    std::set<std::string> keys;
    for (int i = 0; i < 10000; ++i) {
        // The argument does not shape the result, hence the name "ignored". Every key must be 14
        // characters drawn from a-z, A-Z and 0-9.
        const std::string key = service.createUserkey("ignored");
        ASSERT_EQ(key.size(), 14u);
        for (char c : key)
            ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << key;
        keys.insert(key);
    }
    // All 10000 draws must be distinct: the set keeps each key once.
    EXPECT_EQ(keys.size(), 10000u);
    // No generated key may appear anywhere in the captured log.
    for (const std::string& key : keys)
        ASSERT_FALSE(log.contains(key));
    // Every character of the alphabet turns up: the draw covers all 62.
    std::set<char> seen;
    for (const std::string& key : keys)
        seen.insert(key.begin(), key.end());
    // 26 lower-case letters, 26 upper-case letters and 10 digits give the 62 characters.
    EXPECT_EQ(seen.size(), 62u);
}

TEST(ServiceFacade, DownloadFirmwareOfTheInterfaceIsDownloadFile)
{
    // Overrides downloadFile to record each call. This shows that downloadFirmware passes its path
    // straight through and returns that call's code and buffer unchanged.
    struct Counting : QoveloService {
        Counting() : QoveloService("k", Qovelo::unknown, "") {}
        int calls = 0;
        std::string seen;
        ServiceCode downloadFile(const std::string& url, std::uint8_t** data, std::uint32_t* size) override
        {
            ++calls;
            seen = url;
            *data = new std::uint8_t[1]{7};
            *size = 1;
            return Vivoda::ServiceNotFound;
        }
    } service;
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(service.downloadFirmware("/f/x.bin", &data, &size), Vivoda::ServiceNotFound);
    EXPECT_EQ(service.calls, 1);
    EXPECT_EQ(service.seen, "/f/x.bin");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 1u);
    delete[] data;
}

} // namespace

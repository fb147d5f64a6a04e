// Helpers of the web-service command tests: the service stand-in with the front end's web-service
// options pointed at it, a device with a web-service identity, a scripted service, and a check
// that no credential reached the console or the debug log.
#pragma once

#include "tests/zib/CommandTestUtil.h"
#include "tests/zib/ZibTestUtil.h"
#include "zib/QoveloCommands.h"

#include "Main/Vermila.h"
#include "REST/QoveloService.h"
#include "tests/REST/QoveloStandin.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace ZibTest
{

// The console output of a command: standard output and standard error separately.
struct CapturedBoth {
    int result;
    std::string out;
    std::string err;
};

template <class F> CapturedBoth runCapturedBoth(F f)
{
    testing::internal::CaptureStderr();
    Captured c = runCaptured(f);
    return {c.result, c.out, testing::internal::GetCapturedStderr()};
}

// A device with the identity the web service asks for, settings it hands out, and a count of
// the device writes.
class ServiceDevice : public MemoryDevice
{
  public:
    ServiceDevice() : MemoryDevice("Kestiva", 4) {}
    boost::property_tree::ptree getDeviceInfoTree() override
    {
        boost::property_tree::ptree info;
        info.put("name", name);
        info.put("model", model);
        info.put("serial", serial);
        info.put("version.software", software);
        info.put("version.hardware", hardware);
        return info;
    }
    bool getSoftwareVersion(int* major, int* minor, int* patch) override
    {
        *major = swMajor;
        *minor = swMinor;
        *patch = swBuild;
        return true;
    }
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override
    {
        ++settingsLoads;
        if (loadResult == DEVICE_RESULT_OK)
            settings.put("tml.DeviceSettings.Units", "metric");
        return loadResult;
    }
    DeviceResult saveDevice() override
    {
        ++saves;
        return saveResult;
    }

    std::string model = "Kelo";
    std::string hardware = "A";
    std::string software = "1.5.4";
    int swMajor = 1, swMinor = 5, swBuild = 4;
    DeviceResult loadResult = DEVICE_RESULT_OK;
    DeviceResult saveResult = DEVICE_RESULT_OK;
    int settingsLoads = 0;
    int saves = 0;
};

// What a scripted service answers and what it was asked; shared between the test and the
// service objects the commands create (and destroy).
struct ServiceScript {
    std::deque<Vivoda::ServiceCode> settingsCodes, waypointCodes, moveCodes;
    std::vector<bool> settingsCalls;
    int waypointCalls = 0;
    int moveCalls = 0;
    boost::property_tree::ptree lastTree;
    std::string url;

    static Vivoda::ServiceCode next(std::deque<Vivoda::ServiceCode>& codes)
    {
        if (codes.empty())
            return Vivoda::ServiceOk;
        const Vivoda::ServiceCode code = codes.front();
        codes.pop_front();
        return code;
    }
};

// A service whose settings, waypoint and move jobs answer from a script and touch no network.
class ScriptedService : public Vivoda::QoveloService
{
  public:
    explicit ScriptedService(std::shared_ptr<ServiceScript> script)
        : Vivoda::QoveloService("", Qovelo::unknown, "http://127.0.0.1:9"), mScript(std::move(script))
    {
    }
    Vivoda::ServiceCode syncDeviceSettings(boost::property_tree::ptree& tree, bool getOnly) override
    {
        mScript->settingsCalls.push_back(getOnly);
        mScript->lastTree = tree;
        return ServiceScript::next(mScript->settingsCodes);
    }
    Vivoda::ServiceCode syncDeviceWaypoints(boost::property_tree::ptree& tree, bool, bool) override
    {
        ++mScript->waypointCalls;
        mScript->lastTree = tree;
        return ServiceScript::next(mScript->waypointCodes);
    }
    Vivoda::ServiceCode syncDeviceMoves(boost::property_tree::ptree& tree, std::int32_t*, bool) override
    {
        ++mScript->moveCalls;
        mScript->lastTree = tree;
        return ServiceScript::next(mScript->moveCodes);
    }

  private:
    std::shared_ptr<ServiceScript> mScript;
};

// The front end's web-service options back to their start values, the stand-in's keys as the
// application key and the user's credentials.
class ServiceCommandTest : public FrontEndTest
{
  protected:
    void SetUp() override
    {
        FrontEndTest::SetUp();
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("HTTP_PROXY");
        unsetenv("HTTPS_PROXY");
        unsetenv("ALL_PROXY");
        unsetenv("all_proxy");
        Vermila::Settings::getSettings().put("WebService.appKey", zibtest::QoveloStandin::kAppKey);
        userEmail = zibtest::QoveloStandin::kEmail;
        userKey = zibtest::QoveloStandin::kUserKey;
        qvServerType.clear();
        qvServerUrl.clear();
        qvUrlOverride.clear();
        qvServer = Qovelo::partner;
        firmwareType = "ti";
    }
    void TearDown() override
    {
        setQoveloServiceFactory(nullptr);
        Vermila::Settings::getSettings().erase("WebService");
        userEmail.clear();
        userKey.clear();
        qvServerUrl.clear();
        qvUrlOverride.clear();
        FrontEndTest::TearDown();
    }

    // Starts the stand-in (false: skip) and points --qvserverurl at it.
    bool startStandin(bool tls, const std::string& scenario = std::string())
    {
        if (!TestSupport::haveTool("python3") || (tls && !TestSupport::haveTool("openssl")))
            return false;
        standin = std::make_unique<zibtest::QoveloStandin>(tls, scenario);
        if (!standin->running())
            return false;
        qvServerUrl = standin->base();
        return true;
    }

    // No key, user key or e-mail address in the text.
    static void expectNoSecrets(const std::string& text, const std::string& where)
    {
        for (const char* secret : {zibtest::QoveloStandin::kAppKey, zibtest::QoveloStandin::kUserKey,
                                   zibtest::QoveloStandin::kEmail})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " reached " << where << ":\n"
                                                            << text;
    }
    void expectNoSecrets(const CapturedBoth& c) const
    {
        expectNoSecrets(c.out, "standard output");
        expectNoSecrets(c.err, "standard error");
        std::string logText;
        for (const std::string& line : log.lines())
            logText += line + "\n";
        expectNoSecrets(logText, "the debug log");
    }

    // Makes scripted services the ones the commands create; returns their script.
    ServiceScript& script()
    {
        scripted = std::make_shared<ServiceScript>();
        setQoveloServiceFactory([this](const std::string&, Qovelo::ServiceType, const std::string&) {
            return std::unique_ptr<Vivoda::QoveloService>(std::make_unique<ScriptedService>(scripted));
        });
        return *scripted;
    }

    TestSupport::LogCapture log;
    std::unique_ptr<zibtest::QoveloStandin> standin;
    std::shared_ptr<ServiceScript> scripted;
};

} // namespace ZibTest

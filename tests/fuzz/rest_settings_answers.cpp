// Arbitrary service answers through the settings steps, with a client that sends nothing.
// Byte 0 picks the activity, byte 1 the answer code; the rest is split at 0xFF bytes into the
// answers: 0 the user-device record (GetUserDeviceContext), 1 a rule list (GetRules),
// 2 a record and its rule answers (custom modes), 3 a record and its rule list (user-device
// rules), 4 a plan list and a member record (training program). Nothing may crash or hang.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Adapter/ServiceAdapter.h"
#include "Common/debug.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceSettings.h"
#include "REST/SyncDeviceSettingsContext.h"
#include "tests/REST/RecordingConn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1); // above ERROR: nothing is logged
    ServiceAdapterFactory::appInstance()->initFromFile(std::string(ZIB_SOURCE_DIR) +
                                                       "/config/ServiceAdapter.xml");
    Vivoda::GetTPPlan::setClock([] { return boost::gregorian::date(2016, 4, 30); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const Vivoda::ReturnCode kCodes[] = {Vivoda::RC_OK,           Vivoda::RC_NOT_FOUND,
                                                Vivoda::RC_UNAUTHORIZED, Vivoda::RC_SERVER_ERROR,
                                                Vivoda::RC_WAIT,         Vivoda::RC_CONFLICT};
    const unsigned activity = data[0] % 5;
    const Vivoda::ReturnCode code = kCodes[data[1] % (sizeof kCodes / sizeof kCodes[0])];
    std::vector<std::string> pieces(1);
    for (std::size_t i = 2; i < size; ++i) {
        if (data[i] == 0xFF)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }

    boost::property_tree::ptree device;
    device.put("device.serial", "FUZZ1");
    device.put("tml.DeviceSettings.Rules.Id", "1");
    auto qs = boost::make_shared<Vivoda::QSContextData>();
    auto conn = boost::make_shared<zibtest::RecordingConn>();
    qs->mConnection = conn;
    qs->mSerial = "FUZZ1";
    qs->mDeviceTree = &device;
    conn->fallback = [](const zibtest::RecordingConn::Call&) {
        return zibtest::RecordingConn::Answer{Vivoda::RC_NOT_FOUND, ""};
    };

    switch (activity) {
    case 0: {
        conn->queue("getUserdevice", code, pieces[0]);
        Vivoda::GetUserDeviceContext().run(qs);
        break;
    }
    case 1: {
        conn->queue("getRules", code, pieces[0]);
        Vivoda::GetRulesContext().run(qs);
        break;
    }
    case 2: {
        conn->queue("getUserdevice", Vivoda::RC_OK, pieces[0]);
        for (std::size_t i = 1; i < pieces.size(); ++i)
            conn->queue("getRule", i + 1 == pieces.size() ? code : Vivoda::RC_OK, pieces[i]);
        Vivoda::CustomModesContext().run(qs);
        break;
    }
    case 3: {
        conn->queue("getUserdevice", Vivoda::RC_OK, pieces[0]);
        conn->queue("getRule", code, pieces.size() > 1 ? pieces[1] : std::string());
        Vivoda::UserDeviceRulesContext().run(qs);
        break;
    }
    default: {
        conn->queue("getTrainingPlan", code, pieces[0]);
        conn->queue("getMember", Vivoda::RC_OK, pieces.size() > 1 ? pieces[1] : std::string());
        Vivoda::TrainingProgramContext().run(qs);
        break;
    }
    }
    return 0;
}

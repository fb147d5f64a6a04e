// The move upload step and the track-sample time test.
#include <atomic>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "Device/Logging/JSON/JSONHelper.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/QoveloServiceSteps.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// The ID names this step in its trace and error lines.
const std::string SyncDeviceMoves::ID = "SyncDeviceMoves";

namespace
{

// The process-wide wait limit for the move upload, in seconds, starting at 1800. It is atomic so
// that setUploadTimeout can be called from another thread without a lock; each run reads it once.
std::atomic<std::uint32_t> s_moveUploadTimeout{1800};

// Puts the connection's own wait limit back when the move POST is over, however it ends.
class ExtraTimeoutScope
{
  public:
    // The connection's current extra timeout is read in the initializer, before it is overwritten,
    // so the destructor can put that value back.
    ExtraTimeoutScope(QVConn& connection, std::uint32_t seconds)
        : mConnection(connection), mPrevious(connection.getExtraTimeout())
    {
        mConnection.setExtraTimeout(seconds);
    }
    // The destructor also runs when postMove throws, so the longer upload limit never stays on the
    // connection.
    ~ExtraTimeoutScope() { mConnection.setExtraTimeout(mPrevious); }
    // Copying is deleted because two copies would each restore the saved value, and the second
    // restore could undo a later change.
    ExtraTimeoutScope(const ExtraTimeoutScope&) = delete;
    ExtraTimeoutScope& operator=(const ExtraTimeoutScope&) = delete;

  private:
    QVConn& mConnection;
    std::uint32_t mPrevious;
};

} // namespace

std::uint32_t SyncDeviceMoves::uploadTimeout()
{
    return s_moveUploadTimeout.load();
}

void SyncDeviceMoves::setUploadTimeout(std::uint32_t seconds)
{
    s_moveUploadTimeout.store(seconds);
}

// When none of "tml.DeviceLog", "logs.Log" or "header" is present, the step reports RC_OK without
// contacting the service. In that case response is not called, so newMoveSynced does not count a
// move.
ReturnCode SyncDeviceMoves::run(DataPtr data)
{
    steps::trace(data, ID, "run", true);
    QSContextData& qs = steps::context(data);
    pt::ptree& tree = steps::deviceTree(qs);
    const std::string& user = qs.mUser;

    if (!tree.get_child_optional("tml.DeviceLog") && !tree.get_child_optional("logs.Log") &&
        tree.find("header") == tree.not_found()) {
        DBG_DEBUG("[%s] %s %s, Empty Move.", user.c_str(), ID.c_str(), "run");
        qs.mResult = RC_OK;
        return RC_OK;
    }
    // The log node is chosen in this order: "tml.DeviceLog" only when mTmlFormat is set and that
    // node exists, then "logs.Log", then the whole tree, which is the header-only case.
    pt::ptree* log = &tree;
    bool tmlForm = false;
    if (qs.mTmlFormat && tree.get_child_optional("tml.DeviceLog")) {
        log = &tree.get_child("tml.DeviceLog");
        tmlForm = true;
    } else if (auto logs = tree.get_child_optional("logs.Log")) {
        log = &*logs;
    }

    std::string name;
    std::string json;
    try {
        // A missing device model or serial, or any serialization error, is reported as HTTP 400
        // and RC_BAD_REQUEST through response.
        const std::string model = tree.get<std::string>("device.model");
        const std::string serial = tree.get<std::string>("device.serial");
        Logging::JSONHelper helper;
        json = helper.serializeMove(*log, name, model, serial, user, false, tmlForm);
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] %s %s Exception %s ", user.c_str(), ID.c_str(), "run", e.what());
        qs.setHttpCode(urdl::http::make_error_code(400), std::string());
        return response(data, RC_BAD_REQUEST, "", "");
    }

    DBG_DEBUG("[%s] %s %s,  Sending move to qovelo...", user.c_str(), ID.c_str(), "run");
    // This check sits outside the try block, so a missing connection throws out of run to its
    // caller.
    const boost::shared_ptr<QVConn> connection = qs.getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    int status = 0;
    ReturnCode code;
    {
        // The block closes right after postMove, so the connection's previous extra timeout is
        // back in place before the status is stored.
        const ExtraTimeoutScope scope(*connection, uploadTimeout());
        code = connection->postMove(json, status);
    }
    // The HTTP status, which starts at 0, is written into the chosen log node whatever code
    // postMove returned.
    log->put("QVStatusCode", status);
    // serializeMove filled in the move's name; response receives it but does not read it.
    return response(data, code, name, "");
}

// RC_CONFLICT sets the result to RC_OK but still returns RC_CONFLICT, and unlike RC_OK it does not
// call newMoveSynced. Codes with no case of their own are stored unchanged.
ReturnCode SyncDeviceMoves::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    steps::trace(data, ID, "response", true);
    QSContextData& qs = steps::context(data);
    const char* user = qs.mUser.c_str();
    switch (code) {
    case RC_OK:
        qs.mResult = RC_OK;
        qs.newMoveSynced();
        break;
    case RC_BAD_REQUEST:
        qs.mResult = RC_BAD_REQUEST;
        DBG_ERROR("[%s] %s %s BadRequest", user, ID.c_str(), "response");
        break;
    case RC_UNAUTHORIZED:
        qs.mResult = RC_UNAUTHORIZED;
        DBG_ERROR("[%s] %s %s ServiceNotAuthorized You need to go to qovelo and allow access from this "
                  "software.",
                  user, ID.c_str(), "response");
        break;
    case RC_CONFLICT:
        // A move the service already holds counts as sent; the engine goes on with the next.
        qs.mResult = RC_OK;
        DBG_DEBUG("[%s] %s %s, Move already synced to Qovelo. Continuing from next.", user, ID.c_str(),
                  "response");
        break;
    default:
        qs.mResult = code;
        break;
    }
    return code;
}

// When either object lacks "LocalTime", the assertion text is only logged; the lambda then throws
// TypeError for that object. The times match only if the strings are byte for byte equal, so
// "12:00" and "12:00:00" do not match.
bool TrackSampleTimeMatch(const ::Util::Json::Value& a, const ::Util::Json::Value& b)
{
    const ::Util::Json::Object& aObj = ::Util::Json::getObject(a);
    const ::Util::Json::Object& bObj = ::Util::Json::getObject(b);
    if (aObj.find("LocalTime") == aObj.end() || bObj.find("LocalTime") == bObj.end())
        DBG_ERROR("Assert failed: %s(%d) '%s'", "REST/QoveloServiceMoves", __LINE__,
                  "a_obj.find(\"LocalTime\") != a_obj.end() && b_obj.find(\"LocalTime\") != b_obj.end()");
    const auto text = [](const ::Util::Json::Object& o) -> const std::string& {
        const auto it = o.find("LocalTime");
        if (it == o.end())
            throw ::Util::Json::TypeError("value is not a string");
        return ::Util::Json::getStr(it->second);
    };
    return text(aObj) == text(bObj);
}

} // namespace Vivoda

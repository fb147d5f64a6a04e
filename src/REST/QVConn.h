// The endpoint client of the Qovelo web service.
//
// Holds the identity every request carries (application name and key, user key and e-mail,
// device serial), composes request paths with the query string made from it, performs each
// request synchronously through WebConnection and folds every outcome into a ReturnCode. The
// client parses no answer: bodies come back as text or bytes.
//
// Query string: "?" then appname, appkey, userkey, email, serial (each only when not empty,
// joined with "&"); every value the client inserts into a path or a query is percent-encoded by
// encodeParameter, which keeps ASCII letters, digits and "-._~".
//
// Addresses that come from callers or from answers (rule, route, points, poll and firmware
// addresses, the caller-addressed paths) are checked before anything is sent: a full URL
// ("http://" or "https://" first) must name the host's scheme, host and port (any, on a client
// without a host); a relative one must be an absolute path without "..", "#", blanks, control
// bytes, and without "?" where the identity is appended. A bad address gives 400 after an ERROR
// line. Plain http goes only to 127.0.0.1, ::1 or localhost; any other http URL gives 503 after
// an ERROR line, before a byte is sent.
//
// The client's own log lines mask the appkey, userkey and email parameters; answers that may hold
// settings or firmware are logged by length.
//
// Threading: one thread at a time; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "REST/ReturnCode.h"
#include "REST/WebConnection.h"

namespace Vivoda
{

// Two texts stored by QVConn::setMoveData; no operation reads them.
struct AsyncResponse {
    std::string first;
    std::string second;
};

class QVConn : public WebConnection
{
  public:
    using CompletionCallback =
        std::function<void(ReturnCode, std::string, std::string, const boost::system::error_code&)>;

    // Empty host and identity; content type "application/json".
    QVConn();
    ~QVConn() override;
    QVConn(const QVConn&) = delete;
    QVConn& operator=(const QVConn&) = delete;

    using WebConnection::downloadFile;

    // Full URL ("http://", "https://"): fetched as it stands. Otherwise host + path with the
    // application identity. On success `buffer` holds the body (none for an empty one) and `size`
    // its length; on failure both stay. Never throws.
    virtual ReturnCode downloadFile(const std::string& urlOrPath, std::unique_ptr<std::uint8_t[]>& buffer,
                                    std::uint32_t& size);
    // GET "/devices/" + firmware path, application identity.
    virtual ReturnCode getFirmwareInfo(const std::string& firmwarePath, std::string& out);
    // GET "/devices/<model>/<hardware>", application identity, "&maxfirmwareversion=" (9.9.9 when
    // `highestVersion` is empty).
    virtual ReturnCode getFirmwareVersion(const std::string& model, const std::string& hardwareVersion,
                                          const std::string& highestVersion, std::string& out);
    // SEARCH on the caller's path with a JSON payload; text and binary answers.
    virtual ReturnCode getFirmwareService(const std::string& path, const std::string& payload,
                                          std::string& out);
    virtual ReturnCode getFirmwareService(const std::string& path, const std::string& payload,
                                          std::unique_ptr<std::uint8_t[]>& buffer, std::uint32_t& size);
    // GET "/userdevices/<serial>", identity, "&onlychangedsettings=true" unless `fullRecord`,
    // "&includeallcustommodes=true|false", "&model=" and "&eswversion=" when not empty.
    virtual ReturnCode getUserdevice(const std::string& serial, const std::string& model,
                                     const std::string& softwareVersion, std::string& out, bool fullRecord,
                                     bool includeAllCustomModes);
    virtual ReturnCode postUserdevice(const std::string& body, std::string& out);
    // PUT "/userdevices/<serial>", identity, "&resetchangedsettings=true".
    virtual ReturnCode updateUserdevice(const std::string& serial, const std::string& body, std::string& out);
    // POST "/moves/". `status` receives the HTTP status (200, 201, 409, ...); a transport failure
    // leaves it as it was.
    virtual ReturnCode postMove(const std::string& body, int& status);
    virtual ReturnCode getRoute(const std::string& path, std::string& out);
    // Appends "&compressdata=true&type=routepoints&maxpoints=1000".
    virtual ReturnCode getRoutePoints(const std::string& path, std::string& out);
    virtual ReturnCode getRule(const std::string& path, std::string& out);
    // GET "/rules/private", identity, "&type=" when not empty.
    virtual ReturnCode getRules(std::string& out, const std::string& ruleType);
    // POST "/rules/" as JSON; `status` as in postMove, `out` the body or the failure's text.
    virtual ReturnCode postRule(const std::string& body, int& status, std::string& out);
    virtual ReturnCode getStatus(const std::string& path, std::string& out);
    // SEARCH on the caller's path, identity, "&serial=" + `serial` (always).
    virtual ReturnCode getBinarySettings(const std::string& path, const std::string& serial,
                                         const std::string& payload, std::string& out);
    // PUT as JSON; `extraParameters` is a ready query fragment without its leading "&".
    virtual ReturnCode updateWithJson(const std::string& path, const std::string& body, std::string& out,
                                      const std::string& extraParameters);
    // POST as JSON; on failure `out` receives the failure's text.
    virtual ReturnCode postJson(const std::string& path, const std::string& body, std::string& out);
    // GET the planned training programme moves; the first three parameters are always sent.
    virtual ReturnCode getTrainingPlan(std::string startDate, std::string endDate, std::string maxCount,
                                       const std::string& language, std::string& out);
    virtual ReturnCode getMember(std::string& out);
    // Sends nothing; 500.
    virtual ReturnCode getSgeeFile(const std::string& path, std::string& out);
    // POST of a file's bytes; on failure `out` receives the failure's text.
    virtual ReturnCode uploadFile(const std::string& path, const std::string& filePath, std::string& out);
    virtual ReturnCode uploadFile(const std::string& path, const std::string& extraParameters,
                                  const std::string& filePath, std::string& out);
    // DELETE; the answer is discarded.
    virtual ReturnCode deleteUri(const std::string& path);
    // POST "/timeline/" as JSON. Success sets `error` to HTTP 201 whatever the service answered;
    // a failure sets it to the failure's code and `out` to its text.
    virtual ReturnCode postTimeline(const std::string& body, boost::system::error_code& error,
                                    std::string& out);
    // GET "/timeline/private", identity, "&source=", "&startdate=", "&enddate=" when not empty.
    virtual ReturnCode getTimeline(const std::string& source, const std::string& startDate,
                                   const std::string& endDate, boost::system::error_code& error,
                                   std::string& out);
    // GET of the address exactly as given: no identity, no slash added.
    virtual ReturnCode getAcceptedRequestStatus(const std::string& path, std::string& out);

    void setAppName(const std::string& name) { mAppName = name; }
    void setAppkey(const std::string& key) { mAppKey = key; }
    std::string getAppkey() const { return mAppKey; }
    void setUserkey(const std::string& key) { mUserKey = key; }
    std::string getUserkey() const { return mUserKey; }
    void setUserEmail(const std::string& email) { mUserEmail = email; }
    void setDeviceSerial(const std::string& serial) { mDeviceSerial = serial; }
    void setMoveData(const std::string& first, const std::string& second);

    // The query string, starting with "?"; appname and appkey only when `applicationOnly`.
    std::string buildParameters(bool applicationOnly) const;
    // Percent-encodes every byte but ASCII letters, digits and "-._~" as "%XX" (uppercase).
    static std::string encodeParameter(const std::string& text);
    // A full URL unchanged; otherwise the path (with a leading "/") and the query string.
    std::string buildURI(const std::string& path, bool applicationOnly) const;
    // HTTP 200/201 -> 200; 202, 400, 401, 403, 404, 409, 500..504 as they are; other statuses
    // 500. Generic category by condition: timed out 408, refused and protocol error 503, else
    // 500. Any other category 500.
    static ReturnCode makeReturnCode(const boost::system::error_code& error);
    // One INFO line with the raw code and its message; the folded code.
    ReturnCode handleException(const VivodaException& exception);

    // True for a text that starts with "http://" or "https://".
    static bool isFullUrl(const std::string& text);

    // Most bytes an answer of each kind may have (see WebConnection::setAnswerLimit): records
    // (user device and settings, rules, member, status, firmware records, poll answers and the
    // answers to uploads) are kilobytes; documents (timeline, routes and route points, training
    // plans, binary settings areas) megabytes; firmware images (downloadFile, the binary form of
    // getFirmwareService) the largest.
    static constexpr std::uint64_t kRecordAnswerLimit = 1ull << 20;
    static constexpr std::uint64_t kDocumentAnswerLimit = 16ull << 20;
    static constexpr std::uint64_t kImageAnswerLimit = 64ull << 20;
    // The limit of the request an operation of this class sends, by the operation's name.
    static std::uint64_t answerLimitOf(std::string_view operation);

  private:
    enum class Query { Appended, None };

    // Checks a caller's or answer's address; false (after an ERROR line) when it may not be sent.
    bool acceptAddress(const char* operation, const std::string& address, Query query) const;
    // Checks a query fragment or value that goes out as it stands.
    bool acceptFragment(const char* operation, const std::string& fragment) const;
    // Runs one request: refuses plain http to other hosts (503), sends full URLs without the
    // host, sets the answer limit of the operation's kind, folds a VivodaException (after
    // `onFailure`).
    ReturnCode exchange(const char* operation, const std::string& composed,
                        const std::function<void()>& request,
                        const std::function<void(const VivodaException&)>& onFailure = {});
    std::string masked(const std::string& composed) const;

    AsyncResponse mAsyncResponse;
    CompletionCallback mCallback;
    std::string mAppName;
    std::string mAppKey;
    std::string mUserKey;
    std::string mUserEmail;
    std::string mDeviceSerial;
    std::string mLogTag;
};

} // namespace Vivoda

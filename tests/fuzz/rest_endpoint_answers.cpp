// Fuzzes the endpoint client with any answer on every endpoint: the input chooses the status, a
// transport failure or time-out after the body, the header lines, the body and the endpoint,
// and the fake transport gives that answer. Every call must come back with a known return
// code and leave consistent out arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "Common/debug.h"
#include "REST/QVConn.h"
#include "platform/hostinfo/FakeHostInfo.h"
#include "platform/http/FakeHttpTransport.h"

namespace
{

using platform::http::FakeHttpTransport;

// Matches the 27 switch cases below. Byte 2 modulo this value picks the endpoint, and the parity
// of byte 2 divided by it decides whether the body is split into header lines and body.
constexpr int kEndpoints = 27;

// Byte 0 modulo 17 picks the status. Several of these codes are not in the known list, so the
// client must turn them into a listed code or the input aborts.
const int kStatuses[] = {200, 201, 202, 204, 301, 400, 401, 403, 404, 405, 408, 409, 418, 500, 503, 504, 999};

// Any return code outside this list makes check abort the run.
bool known(Vivoda::ReturnCode code)
{
    switch (code) {
    case 200:
    case 202:
    case 400:
    case 401:
    case 403:
    case 404:
    case 408:
    case 409:
    case 500:
    case 501:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

void check(Vivoda::ReturnCode code)
{
    if (!known(code))
        std::abort();
}

// No log output and a fixed host description: the user agent would read the host's files on
// every request.
void quiet()
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    // The fake host description and the raised debug level are installed once, before the first
    // input's requests.
    auto host = std::make_shared<platform::hostinfo::FakeHostInfo>();
    host->osVersion = "Linux 6.1";
    platform::hostinfo::setHostInfo(host);
}

// Never destroyed, so the exit handler that removes the file can still read the name.
const std::string& uploadFile()
{
    // The file is written with a small JSON body once per process, under a name made unique by the
    // process id. The string is allocated with new and never freed.
    static const std::string* const path = [] {
        auto* p = new std::string("/tmp/zib-fuzz-upload-" + std::to_string(::getpid()));
        std::ofstream(*p, std::ios::binary) << "{\"Activity\":\"Run\"}";
        std::atexit([] { std::remove(uploadFile().c_str()); });
        return p;
    }();
    return *path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = (quiet(), true);
    (void)ready;
    // A fresh fake per input: it keeps every request it saw.
    const auto fake = std::make_shared<FakeHttpTransport>();
    platform::http::setTransport(fake);
    // Byte 0 picks the status, byte 1 the failure mode and byte 2 the endpoint.
    if (size < 3)
        return 0;
    FakeHttpTransport::Answer answer;
    // The two mode tests are independent. For mode 21, 21 % 7 = 0 gives no status and 21 % 5 = 1
    // sets the time-out, so both apply together.
    const std::uint8_t mode = data[1];
    if (mode % 7 == 0)
        answer.status = std::nullopt;
    else
        answer.status = kStatuses[data[0] % std::size(kStatuses)];
    if (mode % 5 == 1)
        answer.timedOut = true;
    else if (mode % 5 == 2)
        answer.error = boost::system::errc::make_error_code(boost::system::errc::connection_reset);
    const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    // For data[2] = 30, 30 % 27 = 3 selects getFirmwareVersion, and 30 / 27 = 1 is odd, so the
    // whole rest is body. For data[2] = 3 the quotient 0 is even, so the rest is split at its
    // first newline.
    const std::size_t split = (data[2] / kEndpoints) % 2 == 0 ? rest.find('\n') : std::string::npos;
    if (split != std::string::npos) {
        // The first line becomes the header block with a CRLF appended.
        answer.headerLines = rest.substr(0, split) + "\r\n";
        answer.body = rest.substr(split + 1);
    } else {
        answer.body = rest;
    }
    // Every request of this input gets the same answer, whatever its method or URL.
    fake->handler = [&answer](const platform::http::RequestMessage&, const platform::http::TransferPlan&) {
        return answer;
    };

    Vivoda::QVConn c;
    // The loopback host is never contacted, because the fake transport supplies every answer.
    c.setHost("http://127.0.0.1:1417");
    c.setAppkey("k");
    c.setUserkey("u");
    std::string out;
    int status = 0;
    boost::system::error_code error;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t bytes = 0;
    switch (data[2] % kEndpoints) {
    case 0:
        // Cases 0 and 1 call the same download with a relative path and with a full URL.
        check(c.downloadFile("/firmware/x.bin", buffer, bytes));
        break;
    case 1:
        check(c.downloadFile("http://127.0.0.1:1417/firmware/x.bin", buffer, bytes));
        break;
    case 2:
        check(c.getFirmwareInfo("firmware/x", out));
        break;
    case 3:
        check(c.getFirmwareVersion("Ostrel", "B", "", out));
        break;
    case 4:
        check(c.getFirmwareService("/proxy/firmware", "{}", out));
        break;
    case 5:
        check(c.getFirmwareService("/proxy/firmware/image", "{}", buffer, bytes));
        break;
    case 6:
        check(c.getUserdevice("123", "m", "1.0", out, false, true));
        break;
    case 7:
        check(c.postUserdevice("{}", out));
        break;
    case 8:
        check(c.updateUserdevice("123", "{}", out));
        break;
    case 9:
        check(c.postMove("{}", status));
        break;
    case 10:
        check(c.getRoute("/routes/1", out));
        break;
    case 11:
        check(c.getRoutePoints("/routes/1/points", out));
        break;
    case 12:
        check(c.getRule("/rules/1", out));
        break;
    case 13:
        check(c.getRules(out, "t"));
        break;
    case 14:
        check(c.postRule("{}", status, out));
        break;
    case 15:
        check(c.getStatus("/proxy/status", out));
        break;
    case 16:
        check(c.getBinarySettings("/proxy/binarysettings", "s", "{}", out));
        break;
    case 17:
        check(c.updateWithJson("/proxy/settings", "{}", out, "a=1"));
        break;
    case 18:
        check(c.postJson("/proxy/moves", "{}", out));
        break;
    case 19:
        check(c.getTrainingPlan("", "", "", "", out));
        break;
    case 20:
        check(c.getMember(out));
        break;
    case 21:
        // Cases 21 and 22 call both upload overloads on the same file, without and with a query
        // text.
        check(c.uploadFile("/proxy/upload", uploadFile(), out));
        break;
    case 22:
        check(c.uploadFile("/proxy/upload", "a=1", uploadFile(), out));
        break;
    case 23:
        check(c.deleteUri("/rules/1"));
        break;
    case 24:
        check(c.postTimeline("[]", error, out));
        break;
    case 25:
        check(c.getTimeline("s", "", "", error, out));
        break;
    case 26:
        check(c.getAcceptedRequestStatus("http://127.0.0.1:1417/poll/1", out));
        break;
    }
    // Any download that returns must leave the buffer set exactly when its byte count is nonzero.
    if ((buffer == nullptr) != (bytes == 0))
        std::abort();
    return 0;
}

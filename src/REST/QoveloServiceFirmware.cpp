// The firmware steps: the version the service offers, the firmware record and the image.
#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "REST/QVConn.h"
#include "REST/QoveloServiceContextData.h"
#include "REST/QoveloServiceDataSteps.h"
#include "REST/QoveloServiceSteps.h"
#include "platform/http/http_options.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

// Each step's ID names it in the trace lines from steps::trace and in the error lines of its
// methods.
const std::string GetFirmwareVersion::ID = "GetFirmwareVersion";
const std::string GetFirmwareInfo::ID = "GetFirmwareInfo";
const std::string DownloadFirmwareImage::ID = "DownloadFirmwareImage";

namespace
{

// A missing connection throws logic_error. Every caller here runs it inside a try block whose
// std::exception handler turns this into handleException and RC_SERVER_ERROR.
boost::shared_ptr<QVConn> endpoint(QSContextData& qs)
{
    boost::shared_ptr<QVConn> connection = qs.getQVConnection();
    if (!connection)
        throw std::logic_error("the activity has no endpoint client");
    return connection;
}

// Each byte is cast to unsigned char before std::tolower, because passing a negative char value to
// tolower is undefined. This makes the digest comparison ignore case, so "AB12" and "ab12" compare
// equal.
std::string lowerHex(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// Both get calls have no default, so a device tree without "device.model" or
// "device.version.hardware" throws ptree_bad_path. That case is caught first, because
// ptree_bad_path derives from std::exception; it becomes HTTP 400 and RC_BAD_REQUEST.
ReturnCode GetFirmwareVersion::run(DataPtr data)
{
    steps::trace(data, ID, "run", true);
    QSContextData& qs = steps::context(data);
    try {
        const pt::ptree& tree = steps::deviceTree(qs);
        const std::string model = tree.get<std::string>("device.model");
        const std::string hardware = tree.get<std::string>("device.version.hardware");
        std::string answer;
        const ReturnCode code = endpoint(qs)->getFirmwareVersion(model, hardware, "", answer);
        // The answer comes back synchronously, so response is called directly with the code and
        // body.
        return response(data, code, "", answer);
    } catch (const pt::ptree_bad_path& e) {
        DBG_ERROR("[%s] %s %s Exception %s ", qs.mUser.c_str(), ID.c_str(), "run", e.what());
        qs.setHttpCode(urdl::http::make_error_code(400), std::string());
        return response(data, RC_BAD_REQUEST, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// RC_WAIT, RC_UNAUTHORIZED and RC_BAD_REQUEST are stored as the result unchanged. Any other
// failing code records RC_EXPECTATION_FAILED as the result but still returns the service's own
// code to the caller.
ReturnCode GetFirmwareVersion::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    steps::trace(data, ID, "response", true);
    QSContextData& qs = steps::context(data);
    switch (code) {
    case RC_WAIT:
    case RC_UNAUTHORIZED:
    case RC_BAD_REQUEST:
        qs.mResult = code;
        return code;
    case RC_OK:
        break;
    default:
        qs.mResult = RC_EXPECTATION_FAILED;
        return code;
    }
    try {
        const pt::ptree answerTree = JSONAdapter::deserializeToPtree(answer, false);
        // The "hardware" adapter writes the converted answer into mFirmwareTree, which
        // GetFirmwareInfo and DownloadFirmwareImage read later. The uri lookup has a "" default,
        // so an answer without one leaves an empty uri rather than throwing.
        qoveloAdapter("hardware").convert(qs.mFirmwareTree, answerTree, true, qs.mUser);
        // The record of the offered firmware, which the next step fetches.
        qs.mFirmwareUri = qs.mFirmwareTree.get<std::string>("hardware.firmware.uri", "");
        qs.mResult = RC_OK;
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        return RC_SERVER_ERROR;
    }
}

// This step reads mFirmwareUri as set by GetFirmwareVersion::response, so it has to run after that
// step.
ReturnCode GetFirmwareInfo::run(DataPtr data)
{
    steps::trace(data, ID, "run", true);
    QSContextData& qs = steps::context(data);
    try {
        std::string answer;
        const ReturnCode code = endpoint(qs)->getFirmwareInfo(qs.mFirmwareUri, answer);
        return response(data, code, "", answer);
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

// Unlike GetFirmwareVersion, RC_BAD_REQUEST gets no special case here: it falls through to
// RC_EXPECTATION_FAILED like any other failure.
ReturnCode GetFirmwareInfo::response(DataPtr data, ReturnCode code, std::string, std::string answer)
{
    steps::trace(data, ID, "response", true);
    QSContextData& qs = steps::context(data);
    if (code == RC_WAIT || code == RC_UNAUTHORIZED) {
        qs.mResult = code;
        return code;
    }
    if (code != RC_OK) {
        qs.mResult = RC_EXPECTATION_FAILED;
        return code;
    }
    try {
        const pt::ptree answerTree = JSONAdapter::deserializeToPtree(answer, false);
        qoveloAdapter("firmware").convert(qs.mFirmwareTree, answerTree, true, qs.mUser);
        // There is no default here, so a record without "firmware.binaryUri" throws and ends in
        // RC_SERVER_ERROR. Otherwise the record's uri is replaced with the image's uri, which
        // DownloadFirmwareImage then fetches.
        qs.mFirmwareUri = qs.mFirmwareTree.get<std::string>("firmware.binaryUri");
        qs.mResult = RC_OK;
        return RC_OK;
    } catch (const std::exception& e) {
        handleException(data, "response", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode DownloadFirmwareImage::run(DataPtr data)
{
    steps::trace(data, ID, "run", true);
    QSContextData& qs = steps::context(data);
    try {
        std::unique_ptr<std::uint8_t[]> image;
        std::uint32_t size = 0;
        ReturnCode code = endpoint(qs)->downloadFile(qs.mFirmwareUri, image, size);
        if (code == RC_OK) {
            // The expected digest defaults to "", and an empty digest skips the checksum test
            // entirely, leaving only the size cap.
            const std::string expected = lowerHex(qs.mFirmwareTree.get<std::string>("firmware.sha256", ""));
            // The size is tested before the checksum, so no SHA-256 is computed over an image that
            // will be refused anyway.
            if (size > kMaxImageSize) {
                DBG_ERROR("[%s] %s %s firmware image of %u bytes refused (at most %u)", qs.mUser.c_str(),
                          ID.c_str(), "run", static_cast<unsigned>(size),
                          static_cast<unsigned>(kMaxImageSize));
                code = RC_EXPECTATION_FAILED;
            } else if (!expected.empty() && lowerHex(::Util::calcChecksum(image.get(), size)) != expected) {
                DBG_ERROR("[%s] %s %s firmware image refused: its SHA-256 differs from the record's",
                          qs.mUser.c_str(), ID.c_str(), "run");
                code = RC_EXPECTATION_FAILED;
            }
            // Ownership of the buffer passes to *mFirmwareData only when the image was accepted
            // and that pointer is set. In every other case the unique_ptr still owns the buffer
            // and frees it when the block ends.
            if (code == RC_OK) {
                if (qs.mFirmwareData)
                    *qs.mFirmwareData = image.release();
                if (qs.mFirmwareSize)
                    *qs.mFirmwareSize = size;
            }
        }
        return response(data, code, "", "");
    } catch (const std::exception& e) {
        handleException(data, "run", e.what());
        return RC_SERVER_ERROR;
    }
}

ReturnCode DownloadFirmwareImage::response(DataPtr data, ReturnCode code, std::string, std::string)
{
    steps::trace(data, ID, "response", true);
    QSContextData& qs = steps::context(data);
    // RC_WAIT, RC_UNAUTHORIZED and RC_OK are kept as the result; every other code is recorded as
    // RC_EXPECTATION_FAILED. The original code is returned in all cases.
    qs.mResult = (code == RC_WAIT || code == RC_UNAUTHORIZED || code == RC_OK) ? code : RC_EXPECTATION_FAILED;
    return code;
}

} // namespace Vivoda

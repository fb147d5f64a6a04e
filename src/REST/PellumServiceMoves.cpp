// Move upload through the proxy, with the polling of accepted (202) uploads.
#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>

#include "Common/debug.h"
#include "REST/PellumProtocol.h"
#include "REST/PellumService.h"
#include "REST/QVConn.h"
#include "Storage/LogLibrary.h"

namespace pt = boost::property_tree;

namespace Vivoda
{

namespace
{

// "scheme://authority" of a full URL, lower-cased; empty for anything else.
std::string originOfUrl(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::string();
    const auto end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

bool readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes)
{
    // Binary mode keeps the bytes exactly; an empty file gives an empty vector and true.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end sets eofbit and failbit, which count as success; only badbit means the read
    // failed.
    return !in.bad();
}

} // namespace

void PellumService::setSleeper(Sleeper sleeper)
{
    mSleeper = std::move(sleeper);
}

void PellumService::cancelPolling()
{
    {
        std::lock_guard<std::mutex> lock(mCancelLock);
        // The flag is set under the lock before notifying, so a waiter that checks its predicate
        // cannot miss it. It stays set, making later waits return at once, until syncDeviceMoves
        // resets it.
        mCancelled = true;
    }
    mCancelSignal.notify_all();
}

bool PellumService::sleepFor(std::chrono::seconds wait)
{
    // A custom sleeper bypasses the cancel flag; its own result decides whether polling goes on.
    if (mSleeper)
        return mSleeper(wait);
    std::unique_lock<std::mutex> lock(mCancelLock);
    // wait_for with a predicate returns true when cancelled, which becomes false here. A timeout
    // returns the predicate's value, false, which becomes true. A flag already set returns false
    // without waiting.
    return !mCancelSignal.wait_for(lock, wait, [this] { return mCancelled; });
}

ReturnCode PellumService::followAccepted(ReturnCode code, std::string& answer)
{
    const auto accepted = Pellum::parseAccepted(answer);
    if (!accepted) {
        DBG_ERROR("PellumService::syncDeviceMoves: accepted answer without URL or ETC");
        return RC_EXPECTATION_FAILED;
    }
    const std::string origin = originOfUrl(accepted->url);
    if (origin.empty() || origin != originOfUrl(mConnection->getHost())) {
        DBG_ERROR("PellumService::syncDeviceMoves: poll address refused (not on the proxy's server)");
        return RC_EXPECTATION_FAILED;
    }
    // ETC is clamped to 0..300 s: -5 gives 0 and 900 gives 300. With a wait of 0 the polls follow
    // one another without sleeping, but each still counts.
    const auto wait =
        std::chrono::seconds(std::clamp<std::int64_t>(accepted->etc, 0, Pellum::kMaxPollWait.count()));
    // The polls go through a client of their own, on the proxy's origin only.
    auto poller = boost::make_shared<QVConn>();
    poller->setHost(mConnection->getHost());
    std::chrono::seconds waited{0};
    int polls = 0;
    while (code == RC_ACCEPTED) {
        // A wait of 30 s allows 60 polls (exactly 1800 s). A wait of 300 s stops after 6 polls,
        // because 1800 + 300 > 1800. A wait of 0 stops at the 60-poll limit.
        if (polls == Pellum::kMaxPolls || waited + wait > Pellum::kMaxPollTotal) {
            DBG_ERROR("PellumService::syncDeviceMoves: upload still not processed after %d polls", polls);
            return RC_TIMEOUT;
        }
        if (wait.count() > 0 && !sleepFor(wait)) {
            DBG_INFO("PellumService::syncDeviceMoves: polling cancelled");
            return RC_EXPECTATION_FAILED;
        }
        waited += wait;
        ++polls;
        // Cleared so a failed poll does not leave the earlier 202 body in `answer`.
        answer.clear();
        code = poller->getAcceptedRequestStatus(accepted->url, answer);
        // A transport-level 200 carries the real outcome in QV_HTTP_Status, which becomes the new
        // code: a 202 there keeps the loop going, any other status ends it. Any other transport
        // code except 202 also ends the loop.
        if (code == RC_OK) {
            const auto status = Pellum::parseStatus(answer);
            if (!status) {
                DBG_ERROR("PellumService::syncDeviceMoves: status answer without QV_HTTP_Status");
                return RC_EXPECTATION_FAILED;
            }
            code = QVConn::makeReturnCode(boost::system::error_code(*status, urdl::http::error_category()));
        }
    }
    return code;
}

ServiceCode PellumService::syncDeviceMoves(pt::ptree& deviceTree, std::int32_t* movesSent, bool binary)
{
    // The job lock is held for the whole sync, polling included; cancelPolling does not take it,
    // so it can interrupt a wait from another thread.
    std::lock_guard<std::recursive_mutex> lock(jobMutex());
    {
        std::lock_guard<std::mutex> cancel(mCancelLock);
        // Clearing the flag at the start undoes a cancel from an earlier sync.
        mCancelled = false;
    }
    const std::string model = deviceTree.get<std::string>("device.model", "");
    const std::string software = deviceTree.get<std::string>("device.version.software", "");
    const std::string hardware = deviceTree.get<std::string>("device.version.hardware", "");
    const std::string serial = deviceTree.get<std::string>("device.serial", "");
    const auto logBook = deviceTree.get_child_optional("tml.DeviceLogBook.Summary.Entries");
    if (!logBook) {
        DBG_DEBUG("PellumService: logbooks not found from tml");
        return ServiceInvalidData;
    }
    const std::filesystem::path directory = dataDirectory();
    int synced = 0;
    int invalid = 0;
    for (auto& child : *logBook) {
        if (child.first != "Entry")
            continue;
        pt::ptree& entry = child.second;
        // An entry without IsQvSynced, or with a value that is not a bool, counts as already
        // synced and is skipped.
        if (entry.get<bool>("IsQvSynced", true))
            continue;
        const std::string fileName = entry.get<std::string>("FileName", "");
        if (fileName.empty())
            continue;
        // A name outside the data directory marks the entry invalid, but it does not count toward
        // `invalid` below.
        const auto file = Pellum::confinedMoveFile(directory, fileName);
        if (!file) {
            DBG_ERROR("PellumService::syncDeviceMoves: move file outside the data directory");
            entry.put("ValidContent", false);
            continue;
        }
        std::string answer;
        ReturnCode code;
        if (binary) {
            std::error_code error;
            const bool exists = std::filesystem::exists(*file, error);
            // When the existence check errors, the entry is skipped without marking, so a later
            // sync tries it again.
            if (error) {
                DBG_ERROR("PellumService::syncDeviceMoves: Exception %s", error.message().c_str());
                continue;
            }
            if (!exists) {
                DBG_ERROR("syncDeviceMoves: failed to read file: %s", file->string().c_str());
                entry.put("ValidContent", false);
                continue;
            }
            // The binary upload carries model, serial and software in its query instead of using
            // the client's serial.
            code = mConnection->uploadFile("/MovesBinary", Pellum::movesBinaryQuery(model, serial, software),
                                           file->string(), answer);
        } else {
            std::string document;
            {
                std::vector<std::uint8_t> bytes;
                if (!readWholeFile(*file, bytes)) {
                    DBG_ERROR("syncDeviceMoves: failed to read file: %s", file->string().c_str());
                    entry.put("ValidContent", false);
                    continue;
                }
                document = Pellum::moveUploadJson(model, software, hardware, bytes);
            }
            // The serial is set on the shared client for this one post and cleared after it.
            mConnection->setDeviceSerial(serial);
            code = mConnection->postJson("/Moves", document, answer);
            mConnection->setDeviceSerial(std::string());
        }
        if (code == RC_ACCEPTED)
            code = followAccepted(code, answer);
        // A 409 means the move already exists on the server, so it counts as synced.
        const bool success = code == RC_OK || code == RC_CONFLICT;
        // The outcome is recorded for each attempted upload, failed ones included.
        if (auto* library = Vermila::LogLibrary::appInstance())
            library->setLastSyncStatus(serial, Vermila::LogLibrary::SYNC_GROUP_MOVE, success, std::string());
        if (success) {
            DBG_DEBUG("PellumService: %s synced", fileName.c_str());
            entry.put("IsQvSynced", true);
            if (movesSent)
                ++*movesSent;
            ++synced;
        } else if (code == RC_BAD_REQUEST) {
            entry.put("ValidContent", false);
            ++invalid;
        } else {
            return translateReturnCodeToServiceCode(code);
        }
    }
    // Two rejected moves and no accepted one give 417; one synced and one rejected give 200, and
    // so does a log book with nothing to send.
    if (synced == 0 && invalid > 0)
        return ServiceFailed;
    return ServiceOk;
}

} // namespace Vivoda

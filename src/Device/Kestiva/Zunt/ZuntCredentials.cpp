/*
 * Stores and reads the watch's web-service credentials as one TBEM-encoded TML path, removes them
 * from settings trees, writes satellite-prediction files into a named binary data area, and relays
 * the watch's own requests to an application callback. saveQVCredentials builds a tree with the
 * two keys, encodes it with a parser made from the link's descriptors and sends it with pathSet.
 * loadQVCredentials encodes an empty credentials element as a query, sends it with pathGet and
 * decodes the answer with the same parser. Both exchanges run inside a SensitiveTrafficScope, and
 * the encoded buffers are zeroed with scrub once used.
 */
#include "Device/Kestiva/Zunt/ZuntCredentials.h"

#include "Common/FileUtil.h"
#include "Common/debug.h"
#include "Device/EndDevice.h"
#include "Device/Kestiva/KestivaTasks.h"
#include "Device/Kestiva/NspRequestHandler.h"
#include "Device/Kestiva/Zunt/ZuntBinaryAreas.h"
#include "Duraridev/Port/TrafficLog.h"
#include "libtbem/src/BTML.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <exception>
#include <span>
#include <vector>

namespace Zunt
{

using boost::property_tree::ptree;

namespace
{

// Overwrites a buffer that held a secret before it is released.
void scrub(std::vector<std::uint8_t>& bytes)
{
    // The fill comes before clear because clear only sets the size to zero and keeps the storage,
    // so without it the old bytes would stay in the vector's memory.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    bytes.clear();
}

} // namespace

DeviceResult ZuntCredentials::saveQVCredentials(ZuntWatchLink& link, const std::string& userName,
                                                const std::string& userKey)
{
    DBG_DEBUG("ZuntDevice::saveQVCredentials");
    // Both keys share the credentials prefix, so the encoder yields one element holding UserName
    // and UserKey.
    ptree tree;
    tree.put(kQvUserNameKey, userName);
    tree.put(kQvUserKeyKey, userKey);
    std::vector<std::uint8_t> encoded;
    {
        // The parser lives only in this block, and the bytes needed later are copied into
        // `encoded`. When encode returns 8 or less, `encoded` stays empty.
        BTML::TmlParser parser(link.descriptors());
        // 8 bytes are the header alone: nothing of the tree was encodable.
        if (parser.encode(tree, "", 0) > 8)
            encoded.assign(parser.getEncodedData(), parser.getEncodedData() + parser.getEncodedSize());
    }
    // Empty also covers an encode that produced only the header, so the watch is never sent a path
    // without content.
    if (encoded.empty()) {
        DBG_ERROR("ZuntDevice::saveQVCredentials: could not encode credentials");
        return DEVICE_RESULT_ERROR;
    }
    Task::TaskResult r = Task::TASK_RESULT_ERROR;
    {
        // The packets' traffic dumps show the length only.
        Duraridev::SensitiveTrafficScope sensitive;
        r = link.pathSet(encoded);
    }
    // Scrubbed before the result check, so the encoded secret is cleared on the failure path as
    // well.
    scrub(encoded);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::saveQVCredentials: Failed to write");
        // The failed task result reaches the caller through EndDevice's mapping rather than as a
        // plain DEVICE_RESULT_ERROR.
        return EndDevice::taskResultToDeviceResult(r);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult ZuntCredentials::loadQVCredentials(ZuntWatchLink& link, ptree& tree)
{
    static const std::string credentialsKey = kCredentialsKey;
    DBG_DEBUG("ZuntDevice::loadQVCredentials");
    BTML::TmlParser parser(link.descriptors());
    // The query is the empty element of the path, e.g.
    // "<tml.DeviceSettings.Personal.QoveloCredentials/>". The parser resolves it through the
    // link's descriptors.
    const std::string query = "<" + credentialsKey + "/>";
    parser.encode(query, "", 0);
    // An output of only the header means the descriptors have no element for this path. This is
    // reported as DEVICE_RESULT_NOT_VALID_DATA, not as a link error.
    if (parser.getEncodedSize() <= 8) {
        DBG_INFO("ZuntDevice::loadQVCredentials: Failed to find matching descriptor to [%s]", query.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    const std::vector<std::uint8_t> encodedQuery(parser.getEncodedData(),
                                                 parser.getEncodedData() + parser.getEncodedSize());
    std::vector<std::uint8_t> answer;
    Task::TaskResult r = Task::TASK_RESULT_ERROR;
    {
        Duraridev::SensitiveTrafficScope sensitive;
        // The watch's answer carries the secrets, so the read also runs in the sensitive scope.
        r = link.pathGet(encodedQuery, answer);
    }
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::loadQVCredentials: Failed to read");
        return EndDevice::taskResultToDeviceResult(r);
    }
    try {
        // Decoded with the same parser whose descriptors encoded the query. Anything thrown as
        // std::exception by decode or put_child lands in the catch, which also scrubs the answer.
        const ptree decoded = parser.decode(answer.data(), static_cast<std::uint32_t>(answer.size()));
        scrub(answer);
        // Only the credentials subtree is copied into the caller's tree, and other elements of the
        // answer are dropped. If it is missing, an empty child is put instead, so after success
        // the key is always present.
        if (const auto element = decoded.get_child_optional(credentialsKey))
            tree.put_child(credentialsKey, *element);
        else
            tree.put_child(credentialsKey, ptree());
    } catch (const std::exception&) {
        scrub(answer);
        DBG_ERROR("ZuntDevice::loadQVCredentials: Failed to decode");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult ZuntCredentials::loadQVCredentials(ZuntWatchLink& link, std::string& userName,
                                                std::string& userKey)
{
    DBG_DEBUG("ZuntDevice::loadQVCredentials");
    ptree tree;
    const DeviceResult r = loadQVCredentials(link, tree);
    if (r == DEVICE_RESULT_OK) {
        // The default makes a missing leaf an empty text, as happens with the empty element put
        // for an answer without credentials.
        userName = tree.get<std::string>(kQvUserNameKey, "");
        userKey = tree.get<std::string>(kQvUserKeyKey, "");
    }
    return r;
}

bool ZuntCredentials::stripCredentials(ptree& tree)
{
    // get_child_optional returns a reference into `tree`, so the erase below changes the caller's
    // tree. Only this one parent path is searched.
    const auto personal = tree.get_child_optional("tml.DeviceSettings.Personal");
    if (!personal)
        return false;
    // Erase by key removes every child with that name and returns how many it removed, so
    // duplicates all go. The result is true when at least one existed.
    return personal->erase("QoveloCredentials") != 0;
}

DeviceResult ZuntCredentials::updateSgeeFile(ZuntWatchLink& link, const ptree& deviceTree,
                                             const std::uint8_t* data, std::size_t length,
                                             const std::string& areaName)
{
    // Works on a copy, so an area list read from the watch below never enters the caller's tree.
    ptree working = deviceTree;
    bool found = false;
    // findBinaryArea reports the match through `found` and returns a reference into `working`. The
    // pointer lets the second lookup rebind it.
    ptree* entry = &ZuntBinaryAreas::findBinaryArea(found, working, areaName);
    if (!found) {
        // Only when the area is missing is the list read from the watch into the copy and searched
        // once more. A second miss returns an error with nothing written.
        const DeviceResult r = ZuntBinaryAreas::getTmlBinaryAreas(link, working);
        if (r != DEVICE_RESULT_OK)
            return r;
        entry = &ZuntBinaryAreas::findBinaryArea(found, working, areaName);
        if (!found)
            return DEVICE_RESULT_ERROR;
    }
    DBG_DEBUG("ZuntDevice::updateSgeeFile: found sgee area named %s", areaName.c_str());
    // parseAddress gives an empty optional for text that does not parse. value_or(0) folds that
    // into the same zero check as a real 0.
    const std::uint32_t address =
        ZuntBinaryAreas::parseAddress(entry->get<std::string>("Address", "")).value_or(0);
    const std::uint32_t size = ZuntBinaryAreas::parseAddress(entry->get<std::string>("Size", "")).value_or(0);
    if (address == 0 || size == 0)
        return DEVICE_RESULT_ERROR;
    const std::string checksum = Util::calcChecksum(data, length);
    // ChecksumDevice is preferred and Checksum is the fallback. A case-insensitive match is only
    // logged, and the write goes ahead either way.
    const std::string device =
        entry->get_optional<std::string>("ChecksumDevice").value_or(entry->get<std::string>("Checksum", ""));
    if (boost::algorithm::iequals(device, checksum))
        DBG_INFO("ZuntDevice::updateSgeeFile: checksums matches");

    // A file longer than the area goes in up to the area's end; the finalise still carries the
    // whole file's checksum.
    const std::size_t written = std::min<std::size_t>(length, size);
    // E.g. a 40000-byte file for a 32768-byte area writes bytes 0 to 32767 of `data` at Address.
    Task::TaskResult r = link.writePmemRaw(address, std::span<const std::uint8_t>(data, written),
                                           Task::NSP::NspTaskWritePmemRaw::kTimeout);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::updateSgeeFile: write failed: %s", Task::DeviceTask::taskResultStr(r));
        return EndDevice::taskResultToDeviceResult(r);
    }
    // Runs only after a successful write, with the start Address and the checksum of all `length`
    // bytes.
    r = link.finalizeWithChecksum(address, checksum);
    if (r != Task::TASK_RESULT_OK) {
        DBG_ERROR("ZuntDevice::updateSgeeFile: finalize failed: %s", Task::DeviceTask::taskResultStr(r));
        return EndDevice::taskResultToDeviceResult(r);
    }
    DBG_INFO("ZuntDevice::updateSgeeFile: succeeded to location %u", address);
    return DEVICE_RESULT_OK;
}

void ZuntRequestRelay::setRequestCallback(NspRequestHandler& handler, RequestCallback callback, void* context)
{
    // The callback runs under the handler's lock: once the handler holds none, no request is
    // inside this relay and the members can change.
    handler.setCallback(nullptr, this);
    mRequestCallback = callback;
    mRequestCallbackContext = context;
    // Installed last, after both members hold their new values. With a null callback, the null
    // installed above stays.
    if (callback)
        handler.setCallback(&ZuntRequestRelay::nspRequestCB, this);
}

bool ZuntRequestRelay::nspRequestCB(void* context, bool isSet, const std::string& request,
                                    std::string& response)
{
    // `context` is the relay given to setCallback, so the cast recovers it. The relay must stay
    // alive while it is installed in the handler.
    return static_cast<ZuntRequestRelay*>(context)->handleNspRequest(isSet, request, response);
}

bool ZuntRequestRelay::handleNspRequest(bool isSet, const std::string& request, std::string& response)
{
    // With no stored callback the request is answered false and `response` is left as it came.
    if (!mRequestCallback)
        return false;
    return mRequestCallback(mRequestCallbackContext, isSet, request, response);
}

} // namespace Zunt

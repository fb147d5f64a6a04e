// NspEndDevice: the descriptor set (from the device or the descriptor cache) and the TML data
// path on top of it: getTmlData turns a TML query into a path read and answers with TML text,
// setTmlData encodes TML text and writes it by the path protocol. Both put a status node at
// "tml.Vermila.RequestStatus" into the text they produce.
#include "Device/DescriptorCache.h"
#include "Device/NspEndDevice.h"

#include "Tasks/NspTaskPath.h"
#include "Tasks/NspTaskStream.h"
#include "libtbem/src/BTML.h"
#include "libtbem/src/TmlDecoder.h"
#include "libtbem/src/TmlDescriptor.h"

#include "Common/debug.h"
#include "Common/version.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <vector>

namespace pt = boost::property_tree;

namespace
{

// Split on '.', so the status lands as nested nodes tml, Vermila, RequestStatus in both response
// texts.
constexpr const char* kStatusPath = "tml.Vermila.RequestStatus";
// getTmlData compares the whole query string against this; only an exact match takes the
// settings-blob fallback.
constexpr const char* kSettingsQuery = "<tml.DeviceSettings/>";
// Counts whole read-and-decode rounds in loadDescriptor; a failed read returns at once and uses no
// further round.
constexpr int kDescriptorAttempts = 3;

// A null data pointer gives an empty vector whatever size is reported.
std::vector<std::uint8_t> copyOf(const std::uint8_t* data, std::uint32_t size)
{
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

} // namespace

// Loads only when the set is empty; the load result is dropped, so the caller may get an empty
// set, or null when mpDescriptors is null.
std::shared_ptr<BTML::TmlDescriptor> NspEndDevice::getDescriptors()
{
    loadDescriptor(false);
    return mpDescriptors;
}

// Without force, a non-empty set is kept and no command is sent. Each round clears the set, reads
// version and serial, takes the blob from the cache or the device, and decodes it into
// mpDescriptors. Only a decode failure starts another round; after three failed decodes the set is
// cleared and NOT_VALID_DATA returned.
DeviceResult NspEndDevice::loadDescriptor(bool force)
{
    if (!mpDescriptors)
        return DEVICE_RESULT_ERROR;
    if (!force && mpDescriptors->getNumberOfDescriptors() != 0)
        return DEVICE_RESULT_OK;
    DBG_DEBUG("NspEndDevice: Load BTML descriptors");
    // Once the device answers NOT_SUPPORTED to the path read, every later round goes straight to
    // DescriptorLoad.
    bool pathDescriptorRead = true;
    const std::shared_ptr<DescriptorCache> cache = getDescriptorCache();
    for (int attempt = 1; attempt <= kDescriptorAttempts; ++attempt) {
        bool forced = force;
        mpDescriptors->clear();
        int major = 0, minor = 0, patch = 0;
        getSoftwareVersion(&major, &minor, &patch);
        // A major version of 255 skips the cache lookup for this round; the decoded blob is still
        // stored afterwards.
        if (major == 255)
            forced = true;
        const std::string serial = getSerialNumber();
        // With serial, the cache key; for example, version 1.4.0 gives the text "1.4.0".
        const std::string version =
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);

        std::vector<std::uint8_t> blob;
        bool fromCache = false;
        // The cache is asked only when one exists and the round is not forced; a miss falls
        // through to the device reads.
        if (cache && !forced) {
            if (std::optional<std::vector<std::uint8_t>> cached =
                    cache->getDeviceDescriptors(serial, version)) {
                blob = std::move(*cached);
                fromCache = true;
            }
        }
        if (!fromCache) {
            bool read = false;
            if (pathDescriptorRead) {
                Task::NSP::PathDescriptorGet task(this);
                const Task::TaskResult result = task.runTask();
                if (result == Task::TASK_RESULT_OK) {
                    blob = copyOf(task.getData(), task.getDataSize());
                    read = true;
                } else if (result == Task::TASK_RESULT_NOT_SUPPORTED) {
                    pathDescriptorRead = false;
                } else {
                    DBG_ERROR("NspEndDevice::loadDescriptor: Failed to read (path) descriptors");
                    return taskResultToDeviceResult(result);
                }
            }
            // Reached when the path read was unsupported, either in this round or in an earlier
            // one.
            if (!read) {
                Task::NSP::DescriptorLoad task(this);
                const Task::TaskResult result = task.runTask();
                if (result != Task::TASK_RESULT_OK) {
                    DBG_ERROR("NspEndDevice::loadDescriptor: Failed to read (settings) descriptors");
                    return taskResultToDeviceResult(result);
                }
                blob = copyOf(task.getData(), task.getDataSize());
            }
        }
        // A blob is stored in the cache only after it decodes, and only when it came from the
        // device, so a blob that fails to decode is never stored.
        try {
            BTML::TmlParser parser(mpDescriptors);
            parser.decode(blob.data(), static_cast<std::uint32_t>(blob.size()));
            if (!fromCache && cache)
                cache->storeDeviceDescriptors(getDeviceInfoTree(), serial, version, blob);
            return DEVICE_RESULT_OK;
        } catch (const std::exception& e) {
            DBG_DEBUG("NspEndDevice::loadDescriptor: %s", e.what());
        } catch (...) {
        }
        // No retry message after the last round; the give-up message follows instead.
        if (attempt < kDescriptorAttempts)
            DBG_ERROR("NspEndDevice::loadDescriptor: Failed to decode -> retrying to load and decode");
    }
    DBG_ERROR("NspEndDevice::loadDescriptor: Failed to decode -> giving up");
    mpDescriptors->clear();
    return DEVICE_RESULT_NOT_VALID_DATA;
}

// Encodes with limit 0 into the parser's own buffer; an encoded size of 8 bytes or less is treated
// as no matching descriptor. A null query is encoded as an empty string.
DeviceResult NspEndDevice::encodeTmlQuery(BTML::TmlParser& parser, const char* query)
{
    parser.encode(std::string(query ? query : ""), "", 0);
    if (parser.getEncodedSize() > 8)
        return DEVICE_RESULT_OK;
    DBG_INFO("NspEndDevice::encodeTmlQuery: Failed to find matching descriptor to [%s]", query ? query : "");
    return DEVICE_RESULT_NOT_VALID_DATA;
}

DeviceResult NspEndDevice::setTmlData(const std::string& tml)
{
    // The status text is built and then discarded; only the result reaches the caller.
    std::string response;
    return setTmlData(tml, response);
}

// Loads descriptors, checks that the TML encodes, then encodes it again under the packet limit and
// sends it with one PathSet task. If the first encode fails, the method returns before any status
// is written and response stays empty.
DeviceResult NspEndDevice::setTmlData(const std::string& tml, std::string& response)
{
    DBG_DEBUG("NspEndDevice::setTmlData");
    response.clear();
    pt::ptree tree;
    pt::ptree& status = tree.put_child(pt::ptree::path_type(kStatusPath, '.'), pt::ptree());
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) {
        status.put("Status", deviceResultToStatusCode(result));
        status.put("Message", "Failed to load descriptors from the device");
    } else {
        BTML::TmlParser parser(getDescriptors());
        result = encodeTmlQuery(parser, tml.c_str());
        if (result != DEVICE_RESULT_OK)
            return result;
        std::size_t limit = 0;
        bool encodable = true;
        // For example, a packet data length of 256 with an overhead of 12 allows an encoded chunk
        // of 244 bytes.
        if (binTmlChunkMustFitIntoOneNspPacket()) {
            const std::uint32_t length = getMaxPacketDataLength();
            const std::uint32_t overhead = Task::NSP::PathSet::getDataOverheadSize();
            // A packet no larger than the overhead holds no chunk at all.
            encodable = length > overhead;
            limit = encodable ? length - overhead : 0;
        }
        // Both a zero return from encode and an empty encoded buffer count as failure and give
        // status 400.
        if (!encodable || parser.encode(tml, "", limit) == 0 || parser.getEncodedSize() == 0) {
            DBG_ERROR("NspEndDevice::setTmlData: could not encode");
            status.put("Status", 400);
            status.put("Message", "Failed to encode to binary format");
            result = DEVICE_RESULT_ERROR;
        } else {
            Task::NSP::PathSet task(parser.getEncodedData(), parser.getEncodedSize(), this);
            const Task::TaskResult taskResult = task.runTask();
            if (taskResult == Task::TASK_RESULT_OK) {
                status.put("Status", 200);
                result = DEVICE_RESULT_OK;
            } else {
                DBG_ERROR("NspEndDevice::setTmlData: Failed to write to device");
                status.put("Status", taskResultToStatusCode(taskResult));
                status.put("Message", "Failed to write to device");
                result = taskResultToDeviceResult(taskResult);
            }
        }
    }
    // Every path that reaches here, failures included, returns the status tree as text.
    response = BTML::TmlDecoder::treeToStr(tree);
    return result;
}

// Loads descriptors and encodes the query; when encoding fails it either reads the whole settings
// blob (for kSettingsQuery only) or force-reloads the descriptors and encodes once more. The
// encoded path is then read with PathGet and decoded into answer, which gets the status node on
// every outcome.
DeviceResult NspEndDevice::getTmlData(const std::string& query, std::string& response)
{
    pt::ptree answer;
    pt::ptree status;
    DeviceResult result = DEVICE_RESULT_OK;
    try {
        result = loadDescriptor(false);
        if (result != DEVICE_RESULT_OK) {
            DBG_ERROR("NspEndDevice::getTmlData: Failed to load descriptors from the device");
            status.put("Status", deviceResultToStatusCode(result));
            status.put("Message", "Failed to load descriptors from the device");
        } else {
            BTML::TmlParser parser(getDescriptors());
            bool readDone = false;
            Task::TaskResult taskResult = Task::TASK_RESULT_OK;
            bool failed = false;
            if (encodeTmlQuery(parser, query.c_str()) != DEVICE_RESULT_OK) {
                if (query == kSettingsQuery) {
                    // No path for the settings: the whole settings blob instead.
                    Task::NSP::SettingsLoad task(this);
                    taskResult = task.runTask();
                    // The settings blob is decoded with the same parser; a failed task leaves
                    // answer empty and is reported below.
                    if (taskResult == Task::TASK_RESULT_OK)
                        answer = parser.decode(task.getData(), task.getDataSize());
                    readDone = true;
                } else {
                    // The forced reload clears and refills the same descriptor object that was
                    // handed to the parser, and then the query is encoded once more.
                    result = loadDescriptor(true);
                    if (result != DEVICE_RESULT_OK) {
                        status.put("Status", deviceResultToStatusCode(result));
                        status.put("Message", "Failed to force load descriptors from the device");
                        failed = true;
                    } else if ((result = encodeTmlQuery(parser, query.c_str())) != DEVICE_RESULT_OK) {
                        DBG_ERROR("NspEndDevice::encodeTmlQuery: could not encode %s", query.c_str());
                        status.put("Status", deviceResultToStatusCode(result));
                        status.put("Message", "Could not encode query to binary format");
                        failed = true;
                    }
                }
            }
            // readDone is set only by the settings branch, whose task result taskResult already
            // holds.
            if (!failed && !readDone) {
                Task::NSP::PathGet task(parser.getEncodedData(), parser.getEncodedSize(), this);
                taskResult = task.runTask();
                if (taskResult == Task::TASK_RESULT_OK)
                    answer = parser.decode(task.getData(), task.getDataSize());
            }
            if (!failed) {
                // Covers both the settings read and the path read; a failed decode throws instead
                // and is handled by the catch below.
                if (taskResult != Task::TASK_RESULT_OK) {
                    DBG_ERROR("NspEndDevice::getTmlData: Failed to read");
                    status.put("Status", taskResultToStatusCode(taskResult));
                    status.put("Message", "Failed to read from device");
                    result = taskResultToDeviceResult(taskResult);
                } else {
                    // Attributes are added only when the decoded answer has a "tml" root.
                    if (auto tml = answer.get_child_optional("tml")) {
                        tml->put("<xmlattr>.Version", Vermila::getVersionString());
                        tml->put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
                        tml->put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
                        tml->put("<xmlattr>.xmlns", Vermila::kTmlNamespace);
                    }
                    status.put("Status", 200);
                    result = DEVICE_RESULT_OK;
                }
            }
        }
    } catch (const std::exception& e) {
        DBG_ERROR("NspEndDevice::getTmlData: Failed to decode");
        DBG_DEBUG("NspEndDevice::getTmlData: %s", e.what());
        status = pt::ptree();
        status.put("Status", 400);
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Added on every path, success or failure, replacing any node the decoded answer already had
    // at that path.
    answer.put_child(pt::ptree::path_type(kStatusPath, '.'), status);
    response = BTML::TmlDecoder::treeToStr(answer);
    return result;
}

/*
 * Sends the library's version as the device query and accepts either answer form, widening a plain
 * answer to the extended record. It stores the answer, adopts its connection id and ends the task.
 */
#include "Tasks/NspTaskQuery.h"

#include "Duraridev/Protocol/NspHost.h"

#include "Common/debug.h"

#include <exception>

#ifndef ZIB_VERSION
// Used when the build defines no version text.
#define ZIB_VERSION "0.0.0"
#endif

namespace Task::NSP
{

NspVersion QueryDevice::libraryVersion()
{
    // A version text that fails to parse yields a default-constructed NspVersion instead of an
    // exception.
    NspVersion v;
    try {
        v.fromString(ZIB_VERSION);
    } catch (const std::exception&) {
        v = NspVersion();
    }
    return v;
}

void QueryDevice::preparePacket(NspPacket& packet)
{
    // The stored info is cleared with each request, so a failed query does not leave an earlier
    // device's info behind.
    mDeviceInfo = NspExtendedDeviceInfo();
    packet.setSubId(NSP_MSG_SUBID_QUERY);
    packet.setDataSize(NspVersion::kSize);
    packet.setData(libraryVersion());
}

bool QueryDevice::processResponsePacket(NspPacket& packet)
{
    DBG_TRACE("taskQueryDevice:processPacket");
    const std::uint8_t subId = packet.getSubId();
    if (subId != NSP_MSG_SUBID_QUERY_RESPONSE && subId != NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE)
        return false;
    const bool extended = subId == NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE;
    const std::uint32_t need = extended ? NspExtendedDeviceInfo::kSize : NspDeviceInfo::kSize;
    // The data size must cover the record its sub-id names and must not pass the protocol's
    // maximum data size.
    if (packet.getDataSize() < need || packet.getDataSize() > NSP_MAX_DATA_SIZE) {
        DBG_ERROR("taskQueryDevice: answer of %u bytes is too short for its %u-byte record",
                  static_cast<unsigned>(packet.getDataSize()), static_cast<unsigned>(need));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    NspExtendedDeviceInfo info = extended ? packet.getData<NspExtendedDeviceInfo>()
                                          : NspExtendedDeviceInfo(packet.getData<NspDeviceInfo>());
    // Name and serial are printed from their bounded text form (16 characters at most).
    const std::string name = info.getName();
    const std::string serial = info.getSerial();
    if (extended) {
        DBG_DEBUG("taskQueryDevice: got extended response");
        DBG_INFO("device: '%s', serial: '%s', hw version %d.%d.%d, sw version %d.%d.%d, bsl version %d.%d.%d",
                 name.c_str(), serial.c_str(), info.hwVersion.major, info.hwVersion.minor,
                 info.hwVersion.patch, info.swVersion.major, info.swVersion.minor, info.swVersion.patch,
                 info.bslVersion.major, info.bslVersion.minor, info.bslVersion.patch);
    } else {
        DBG_DEBUG("taskQueryDevice: got response");
        DBG_INFO("device: '%s', serial: '%s', hw version %d.%d.%d, sw version %d.%d.%d", name.c_str(),
                 serial.c_str(), info.hwVersion.major, info.hwVersion.minor, info.hwVersion.patch,
                 info.swVersion.major, info.swVersion.minor, info.swVersion.patch);
    }
    mDeviceInfo = info;
    // The connection id is adopted only after an answer has been checked and stored.
    mpHost->setConnectionId(packet.getConnectionId());
    setTaskDone(TASK_RESULT_OK);
    return true;
}

} // namespace Task::NSP

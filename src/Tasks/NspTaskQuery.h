// The NSP device query (message 0, sub-id 0): identifies the device and opens the connection.
//
// The request carries the library's own version as a 4-byte NspVersion. The device answers
// with sub-id 1 and the 40-byte NspDeviceInfo (kept with boot loader 0.0.0 and a packet data
// length of 1024) or with sub-id 2 and the 48-byte NspExtendedDeviceInfo (kept unchanged).
// Either answer makes the host adopt the answer's connection id, which the protocol layer then
// stamps into every later request and the host uses to filter answers.
#pragma once

#include "Duraridev/Protocol/NspDeviceInfo.h"
#include "Tasks/NspTask.h"

namespace Task::NSP
{

class QueryDevice : public NspTask
{
  public:
    explicit QueryDevice(TaskDevice* device) : NspTask(NSP_MSG_ID_QUERY, device) {}
    const char* getName() const override { return "NSP::QueryDevice"; }
    void preparePacket(NspPacket& packet) override;
    // An answer too short for its record ends the task with an error.
    bool processResponsePacket(NspPacket& packet) override;

    void getDeviceInfo(NspExtendedDeviceInfo& info) const { info = mDeviceInfo; }

    // The version the request carries: the library's version text read as an NspVersion.
    static NspVersion libraryVersion();

  private:
    NspExtendedDeviceInfo mDeviceInfo;
};

} // namespace Task::NSP

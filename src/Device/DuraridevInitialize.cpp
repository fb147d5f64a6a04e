#include "Device/DuraridevInitialize.h"

#include "Device/DeviceFactory.h"
#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Duraridev/Protocol/AcwProtocol.h"
#include "Duraridev/Protocol/ZarProtocol.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"

namespace {
bool duraridevInitialized = false;
}

// The order is fixed: protocol layers, drivers and device classes interleave as below. The
// device family classes join at their places as they are built:
//   BleFrame, [Corboot, Corbelt], NSP, ZAR, ACWProt, SerialFrame, FixedFrame, UsbFrame,
//   CRC32Protocol, OstrelDriver, GenericHID, [Vk8Device ... FAP].
void duraridevInitialize()
{
    if (duraridevInitialized)
        return;
    using namespace Duraridev;
    ProtocolAdder<BleFrameProtocol>();
    ProtocolAdder<NspProtocol>();
    // The dive computers' command layers.
    ProtocolAdder<ZarProtocol>();
    ProtocolAdder<AcwProtocol>();
    ProtocolAdder<SerialFrameProtocol>();
    ProtocolAdder<FixedFrameProtocol>();
    ProtocolAdder<UsbFrameProtocol>();
    ProtocolAdder<CRC32Protocol>();
    DriverAdder<OstrelDriver>();
    DriverAdder<GenericHID>();
    duraridevInitialized = true;
}

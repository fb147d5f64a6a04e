#include "Duraridev/Registration.h"

#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"

namespace Duraridev
{

// The order is fixed. The ZAR and ACW layers join at their places as they are built:
//   BleFrame, [Corboot, Corbelt], NSP, [ZAR, ACWProt], SerialFrame, FixedFrame, UsbFrame,
//   CRC32Protocol.
void registerProtocolLayers()
{
    ProtocolAdder<BleFrameProtocol>();
    ProtocolAdder<NspProtocol>();
    ProtocolAdder<SerialFrameProtocol>();
    ProtocolAdder<FixedFrameProtocol>();
    ProtocolAdder<UsbFrameProtocol>();
    ProtocolAdder<CRC32Protocol>();
}

// The order is fixed: OstrelDriver, GenericHID.
void registerUsbDrivers()
{
    DriverAdder<OstrelDriver>();
    DriverAdder<GenericHID>();
}

} // namespace Duraridev

#include "Duraridev/Registration.h"

#include "Duraridev/Port/UsbDriver.h"
#include "Duraridev/Port/UsbDriverFactory.h"
#include "Duraridev/Protocol/AcwProtocol.h"
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"
#include "Duraridev/Protocol/ZarProtocol.h"

namespace Duraridev
{

// The order is fixed. The boot-loader layers join at their places as they are built:
//   BleFrame, [Corboot, Corbelt], NSP, ZAR, ACWProt, SerialFrame, FixedFrame, UsbFrame,
//   CRC32Protocol.
void registerProtocolLayers()
{
    ProtocolAdder<BleFrameProtocol>();
    ProtocolAdder<NspProtocol>();
    // The dive computers' command layers.
    ProtocolAdder<ZarProtocol>();
    ProtocolAdder<AcwProtocol>();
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

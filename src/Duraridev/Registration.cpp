#include "Duraridev/Registration.h"

#include "Duraridev/Port/BLE/BleCentralPortHost.h"
#include "Duraridev/Port/BLE/BlePeripheralPortHost.h"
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

// BLE_CENTRAL: a central host; BLE_PERIPHERAL: what BlePeripheralPortHost::create gives (empty
// when it gives none). Empty for every other type.
std::shared_ptr<PortHost> createBlePortHost(PortType type)
{
    if (type == PORT_TYPE_BLE_CENTRAL)
        return std::make_shared<BleCentralPortHost>();
    if (type == PORT_TYPE_BLE_PERIPHERAL)
        return std::shared_ptr<PortHost>(BlePeripheralPortHost::create());
    return nullptr;
}

} // namespace Duraridev

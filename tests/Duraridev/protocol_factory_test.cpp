// The protocol registry: registration through the adder, lookups by exact name and by type.
#include "Duraridev/Protocol/BleFrameProtocol.h"
#include "Duraridev/Protocol/CRC32Protocol.h"
#include "Duraridev/Protocol/FixedFrameProtocol.h"
#include "Duraridev/Protocol/NspProtocol.h"
#include "Duraridev/Protocol/ProtocolFactory.h"
#include "Duraridev/Protocol/SerialFrameProtocol.h"
#include "Duraridev/Protocol/UsbFrameProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace Duraridev;

namespace
{

// Registers the layers of this library the way library start-up does (once per process;
// every test runs in a process of its own).
void registerLayers()
{
    // Each adder here is a temporary; the tests rely only on the registration it leaves in the
    // factory's process-wide instance, after which names such as "NSP" resolve.
    ProtocolAdder<BleFrameProtocol>();
    ProtocolAdder<NspProtocol>();
    ProtocolAdder<SerialFrameProtocol>();
    ProtocolAdder<FixedFrameProtocol>();
    ProtocolAdder<UsbFrameProtocol>();
    ProtocolAdder<CRC32Protocol>();
}

// Takes ownership of the raw pointer from createProtocol so each created layer is freed at scope
// end; a failed lookup stays null, which is why callers compare the result with nullptr.
std::unique_ptr<ProtocolBase> make(const std::string& name)
{
    return std::unique_ptr<ProtocolBase>(ProtocolFactory::appInstance()->createProtocol(name));
}

} // namespace

TEST(ProtocolFactory, CreatesByExactName)
{
    registerLayers();
    struct Case {
        const char* name;
        const char* layerName;
    };
    // Each pair checks that the name used for lookup is also the name the created layer reports
    // through getLayerName.
    const Case cases[] = {
        {"BleFrame", "BleFrame"},     {"NSP", "NSP"},           {"SerialFrame", "SerialFrame"},
        {"FixedFrame", "FixedFrame"}, {"UsbFrame", "UsbFrame"}, {"CRC32Protocol", "CRC32Protocol"},
    };
    for (const Case& c : cases) {
        auto layer = make(c.name);
        ASSERT_NE(layer, nullptr) << c.name;
        EXPECT_STREQ(layer->getLayerName(), c.layerName);
    }
    // Two lookups of one name must give distinct objects, so the factory builds a new layer on
    // every call.
    auto a = make("NSP");
    auto b = make("NSP");
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(dynamic_cast<NspProtocol*>(a.get()), nullptr);
    // Matching is exact: a different case, a leading or trailing space, an empty name or an
    // unregistered name all yield null.
    for (const char* bad : {"nsp", "NSP ", " NSP", "", "ZAR", "Nsp"})
        EXPECT_EQ(make(bad), nullptr) << '"' << bad << '"';

    // Factory arguments: 20-byte BLE chunks, 64-byte USB frame room.
    auto ble = make("BleFrame");
    EXPECT_NE(dynamic_cast<BleFrameProtocol*>(ble.get()), nullptr);
    auto usb = make("UsbFrame");
    // Checks the 64-byte frame room named in the comment above.
    EXPECT_EQ(dynamic_cast<UsbFrameProtocol*>(usb.get())->getFrameSize(), 64u);
}

TEST(ProtocolFactory, CreatesByType)
{
    registerLayers();
    std::unique_ptr<ProtocolBase> ble(
        ProtocolFactory::appInstance()->createProtocol(PROTOCOL_TYPE_BLE_FRAME));
    EXPECT_NE(dynamic_cast<BleFrameProtocol*>(ble.get()), nullptr);
    std::unique_ptr<ProtocolBase> crc(ProtocolFactory::appInstance()->createProtocol(PROTOCOL_TYPE_CRC32));
    EXPECT_NE(dynamic_cast<CRC32Protocol*>(crc.get()), nullptr);
    // Neither 0 nor 9 is expected to match a registered type, so createProtocol returns null for
    // both.
    EXPECT_EQ(ProtocolFactory::appInstance()->createProtocol(static_cast<ProtocolType>(0)), nullptr);
    EXPECT_EQ(ProtocolFactory::appInstance()->createProtocol(static_cast<ProtocolType>(9)), nullptr);
}

TEST(ProtocolFactory, FirstRegistrationOfANameWins)
{
    ProtocolFactory* factory = ProtocolFactory::appInstance();
    // appInstance returns the same pointer on every call, so registrations made through factory
    // are seen by later lookups.
    EXPECT_EQ(factory, ProtocolFactory::appInstance());
    factory->registerProtocol("Twice", PROTOCOL_TYPE_NSP, [] { return NspProtocol::create(); });
    factory->registerProtocol("Twice", PROTOCOL_TYPE_CRC32, [] { return CRC32Protocol::create(); });
    // Lookup by name takes the first registration, so the NSP creator wins over the CRC32 one
    // added second.
    std::unique_ptr<ProtocolBase> layer(factory->createProtocol("Twice"));
    EXPECT_NE(dynamic_cast<NspProtocol*>(layer.get()), nullptr);
    const auto& defs = factory->getDefinitions();
    // The duplicate is kept in the definitions rather than rejected; name lookup simply never
    // reaches it.
    EXPECT_EQ(std::count_if(defs.begin(), defs.end(), [](const auto& d) { return d.name == "Twice"; }), 2);
}

// The sysfs reader over a tree of our own, and serial discovery on it.
#include "Duraridev/Port/SerialPort.h"
#include "Duraridev/Port/SerialPortHost.h"

#include "platform/sysfs/Sysfs.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform::sysfs;

TEST(SysfsParse, UsbPortPaths)
{
    const struct {
        const char* name;
        bool valid;
        unsigned bus;
        // Bus and ports run from 1 to 255 with no leading zeros, and there are one to seven
        // dot-separated ports. Any empty part, doubled separator, interface suffix or zero is
        // rejected. For example, "3-1.4.2" gives bus 3 and ports 1, 4, 2.
        std::vector<unsigned> ports;
    } cases[] = {
        {"1-2", true, 1, {2}},
        {"3-1.4.2", true, 3, {1, 4, 2}},
        {"255-255", true, 255, {255}},
        {"1-1.2.3.4.5.6.7", true, 1, {1, 2, 3, 4, 5, 6, 7}},
        {"1-1.2.3.4.5.6.7.1", false, 0, {}}, // deeper than USB allows
        {"3-1:1.0", false, 0, {}},           // an interface, not a device
        {"usb3", false, 0, {}},              // a root hub
        {"0-1", false, 0, {}},
        {"1-0", false, 0, {}},
        {"01-1", false, 0, {}},
        {"256-1", false, 0, {}},
        {"1-", false, 0, {}},
        {"-1", false, 0, {}},
        {"1-2.", false, 0, {}},
        {"1-2..3", false, 0, {}},
        {"1--2", false, 0, {}},
        {"", false, 0, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseUsbPortPath(c.name);
        // ASSERT rather than EXPECT, so an unexpected result does not go on to dereference an
        // empty optional.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed) {
            EXPECT_EQ(parsed->bus, c.bus) << c.name;
            EXPECT_EQ(parsed->ports, c.ports) << c.name;
        }
    }
}

TEST(SysfsParse, LocationIdsPackBusAndPorts)
{
    const struct {
        const char* path;
        // The bus goes in the top byte, and each port in a 4-bit field from the next nibble down,
        // left-aligned. "3-1.4" packs 3, 1, 4 into 0x03140000. Six ports of 15 fill 0x01FFFFFF.
        std::uint32_t id;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4:1.0/0003:1493:0010.0001", 0x03140000},
        {"/devices/usb1/1-2/1-2:1.0", 0x01200000},
        {"1-15.15.15.15.15.15", 0x01FFFFFF},
    };
    for (const auto& c : cases) {
        // Picks the device component out of a longer path: "3-1.4" from a chain that continues
        // into the interface and a HID node. The bare "1-15…" case shows that no /sys prefix is
        // required.
        const auto port = findUsbPortPath(c.path);
        ASSERT_TRUE(port) << c.path;
        EXPECT_EQ(packLocationId(*port), c.id) << c.path;
    }
    // A path with no USB device component gives no result.
    EXPECT_FALSE(findUsbPortPath("/sys/devices/platform/i2c-hid/0018:06CB:7E7E.0001"));

    // Paths that do not fit are hashed, stay stable and differ from each other.
    const auto deep = *parseUsbPortPath("2-1.2.3.4.5.6.7");
    const auto wide = *parseUsbPortPath("2-16");
    EXPECT_EQ(packLocationId(deep), packLocationId(deep));
    EXPECT_NE(packLocationId(deep), packLocationId(wide));
    EXPECT_EQ(packLocationId(deep) >> 24, 2u);
    EXPECT_TRUE(packLocationId(wide) & 0x00800000u);
}

namespace
{

// A sysfs tree in a temporary directory with the kernel's names and links.
class FakeSysfs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The directory name includes the process id, so concurrent test processes do not share a
        // tree. remove_all first clears anything left under the same name.
        root = fs::temp_directory_path() / ("zib-sysfs-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "bus");
        // The subsystem links made by device() point at one of these directories.
        for (const char* bus : {"usb", "usb-serial", "platform", "bluetooth", "hid"})
            fs::create_directories(root / "bus" / bus);
    }
    void TearDown() override { fs::remove_all(root); }

    // A device directory at `devicePath` (below devices/) belonging to `subsystem`.
    fs::path device(const std::string& devicePath, const std::string& subsystem)
    {
        const fs::path dir = root / "devices" / devicePath;
        fs::create_directories(dir);
        fs::create_symlink(root / "bus" / subsystem, dir / "subsystem");
        return dir;
    }
    void tty(const std::string& name, const fs::path& dev)
    {
        fs::create_directories(root / "class" / "tty" / name);
        // An empty path makes a tty with no device link.
        if (!dev.empty())
            fs::create_symlink(dev, root / "class" / "tty" / name / "device");
    }
    void hidraw(const std::string& name, const fs::path& dev)
    {
        fs::create_directories(root / "class" / "hidraw" / name);
        fs::create_symlink(dev, root / "class" / "hidraw" / name / "device");
    }

    fs::path root;
};

} // namespace

TEST_F(FakeSysfs, SerialDiscoveryListsUsbSerialDevicesOnly)
{
    // ttyUSB1 has a usb-serial subsystem link but sits below a bluetooth directory, and is
    // expected to be left out. So are the platform tty, the bluetooth tty and the ttys with no
    // link. The two that are kept come back as ttyACM0 and then ttyUSB0.
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/";
    tty("ttyUSB0", device(usb + "1-2/1-2:1.0/ttyUSB0", "usb-serial"));
    tty("ttyACM0", device(usb + "1-3/1-3:1.0", "usb"));
    tty("ttyS0", device("platform/serial8250", "platform"));
    tty("tty0", {});
    tty("rfcomm0", {});
    tty("ttyUSB1", device(usb + "1-4/1-4:1.0/bluetooth/hci0/ttyUSB1", "usb-serial"));
    tty("ttyBT0", device("virtual/bt0", "bluetooth"));

    // The second argument is the directory placed before each tty name, giving "/dev/ttyACM0".
    const SysfsReader reader(root, "/dev");
    const auto ttys = reader.listUsbSerialTtys();
    ASSERT_EQ(ttys.size(), 2u);
    EXPECT_EQ(ttys[0].devicePath, "/dev/ttyACM0");
    EXPECT_EQ(ttys[1].devicePath, "/dev/ttyUSB0");

    // The host offers them in the reverse order, after what the list held.
    Duraridev::SerialPortHost host(std::make_shared<SysfsReader>(root, "/dev"));
    Duraridev::PortInfoArray ports;
    // A pre-existing entry shows that getAvailablePorts appends to the list instead of replacing
    // it.
    ports.push_back(std::make_shared<Duraridev::SerialPortInfo>("/dev/keep", "x"));
    host.getAvailablePorts(ports);
    ASSERT_EQ(ports.size(), 3u);
    // Index 0 is the kept entry. The casts rely on the serial host adding only SerialPortInfo
    // entries.
    const auto& first = static_cast<Duraridev::SerialPortInfo&>(*ports[1]);
    const auto& second = static_cast<Duraridev::SerialPortInfo&>(*ports[2]);
    EXPECT_EQ(first.path, "/dev/ttyUSB0");
    EXPECT_EQ(second.path, "/dev/ttyACM0");
    EXPECT_EQ(first.description, "Tuvaro USB Serial Port");
    boost::property_tree::ptree tree;
    first.createMatchTree(tree);
    EXPECT_EQ(tree.get<std::string>("type"), "serial");
    EXPECT_EQ(tree.get<std::string>("description"), "Tuvaro USB Serial Port");
}

TEST_F(FakeSysfs, MissingTreeListsNothing)
{
    // A root that does not exist gives empty answers instead of an error.
    const SysfsReader reader(root / "nowhere");
    EXPECT_TRUE(reader.listUsbSerialTtys().empty());
    EXPECT_FALSE(reader.hidrawLocationId("/dev/hidraw0"));
}

TEST_F(FakeSysfs, HidrawLocationComesFromTheUsbDeviceAbove)
{
    hidraw("hidraw0", device("pci0000:00/0000:00:14.0/usb3/3-1/3-1.4/3-1.4:1.0/0003:1493:0010.0001", "hid"));
    hidraw("hidraw1", device("pci0000:00/0000:00:14.0/usb3/3-1/3-1.2/3-1.2:1.0/0003:1493:0010.0002", "hid"));
    hidraw("hidraw2", device("platform/i2c/i2c-ELAN0001:00/0018:04F3:3147.0003", "hid"));
    const SysfsReader reader(root);
    // Both the "/dev/" form and the bare node name are accepted. The id comes from the USB device
    // directory above the HID node: "3-1.4" gives 0x03140000.
    EXPECT_EQ(reader.hidrawLocationId("/dev/hidraw0"), 0x03140000u);
    EXPECT_EQ(reader.hidrawLocationId("hidraw1"), 0x03120000u);
    EXPECT_FALSE(reader.hidrawLocationId("/dev/hidraw2")) << "not on USB";
    EXPECT_FALSE(reader.hidrawLocationId("/dev/hidraw9"));
    // A name that tries to climb out of the tree through ".." is refused.
    EXPECT_FALSE(reader.hidrawLocationId("/dev/../hidraw0/.."));
}

TEST(SerialPortInfoTest, IdentityIsThePath)
{
    using Duraridev::SerialPortInfo;
    // Equality ignores the description and compares only the path.
    const SerialPortInfo a("/dev/ttyUSB0", "Tuvaro USB Serial Port");
    const struct {
        SerialPortInfo other;
        bool equal;
    } cases[] = {
        {SerialPortInfo("/dev/ttyUSB0", "something else"), true},
        {SerialPortInfo("/dev/ttyUSB1", "Tuvaro USB Serial Port"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a == c.other, c.equal) << c.other.path;
}

TEST(SerialPortHostTest, DeletedPortStopsReadingAndANewPortIsIndependent)
{
    // The reader points at a root that does not exist, so nothing real is enumerated.
    Duraridev::SerialPortHost host(std::make_shared<SysfsReader>("/nonexistent"));
    // The path is not a terminal and the ports are never opened. That is why the first read
    // succeeds and returns nothing.
    const Duraridev::SerialPortInfo info("/dev/null-not-a-tty", Duraridev::SerialPortHost::kDescription);
    auto first = host.createPort(&info);
    auto second = host.createPort(&info);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    std::uint8_t buf[4];
    std::uint32_t n = 9;
    EXPECT_TRUE(first->read(buf, 4, &n)) << "not opened: reads answer empty";
    EXPECT_EQ(n, 0u);
    // After deletePort the handle still exists but its reads fail. The second port, made from the
    // same info, keeps answering.
    host.deletePort(first);
    EXPECT_FALSE(first->read(buf, 4, &n));
    EXPECT_TRUE(second->read(buf, 4, &n));
}

// Firmware files of the log library: names from URLs and keys, saving and listing, the choice
// of a newer image, and the checks an image passes before it is offered for flashing.

#include "Common/FileUtil.h"
#include "Firmware/FirmwareTarget.h"
#include "StorageTestUtil.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <cstring>

namespace StorageTest
{
namespace
{

// The name tests below expect this address to give the service key "qv.example.test", which also
// heads legacy image names such as "qv.example.test-Ostrel-1.3.0-1.4.0.tfi".
constexpr const char* kService = "https://qv.example.test:8443/api";
constexpr const char* kSerial = "SER1";

// A 32-byte TFI1 header (the layout the firmware module reads) and some payload.
std::string tfiImage(const std::string& version, const std::string& hw, const std::string& target,
                     std::uint16_t flags = 0, std::size_t payload = 100)
{
    // Header bytes: 0-3 magic, 4-5 flags low byte first, 6-9 software version, 10-13 hardware
    // version, 14-29 zero-padded target name, 30-31 CRC. The payload starts at byte 32.
    std::vector<unsigned char> bytes(32 + payload, 0);
    std::memcpy(bytes.data(), "TFI1", 4);
    bytes[4] = static_cast<unsigned char>(flags & 0xFF);
    bytes[5] = static_cast<unsigned char>(flags >> 8);
    // Writes a major byte, a minor byte and a 16-bit patch stored low byte first, so "1.2.300"
    // gives 01 02 2C 01. Parts missing from the text stay 0, and a major or minor above 255 keeps
    // only its low byte.
    auto putVersion = [&](std::size_t at, const std::string& text) {
        unsigned a = 0, b = 0, c = 0;
        std::sscanf(text.c_str(), "%u.%u.%u", &a, &b, &c);
        bytes[at] = static_cast<unsigned char>(a);
        bytes[at + 1] = static_cast<unsigned char>(b);
        bytes[at + 2] = static_cast<unsigned char>(c & 0xFF);
        bytes[at + 3] = static_cast<unsigned char>(c >> 8);
    };
    putVersion(6, version);
    putVersion(10, hw);
    // A target longer than 16 bytes is cut. A shorter one leaves the rest zero, so "Ostrel" fills
    // bytes 14-19 only.
    std::memcpy(bytes.data() + 14, target.data(), std::min<std::size_t>(target.size(), 16));
    // The CRC covers bytes 0-29, so it must be computed after every header field is set. It is
    // stored low byte first.
    const std::uint16_t crc = DDR::crc16(bytes.data(), 30);
    bytes[30] = static_cast<unsigned char>(crc & 0xFF);
    bytes[31] = static_cast<unsigned char>(crc >> 8);
    // Payload byte i is i*7 mod 256, so changing one payload byte alters the file digest but
    // leaves the header and its CRC valid.
    for (std::size_t i = 32; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7);
    return std::string(bytes.begin(), bytes.end());
}

// Registers one device and adds helpers that save images for its model and hardware and ask which
// version would be offered.
class FirmwareTest : public LibraryTest
{
  protected:
    void SetUp() override
    {
        // Model Ostrel and hardware 1.3.0 are the values saveImage writes into each header, so a
        // default image fits this device.
        LibraryTest::SetUp();
        ptree device;
        device.put("serial", kSerial);
        device.put("name", "Watch");
        device.put("model", "Ostrel");
        device.put("version.hardware", "1.3.0");
        lib.addDevice(device);
    }
    void deviceAt(const std::string& version)
    {
        // Only the version string matters here. The one-byte blob and the count 1 just give the
        // descriptor call some data.
        const unsigned char blob[] = {1};
        lib.setDeviceDescriptors(kSerial, version, 1, blob);
    }
    bool save(const std::string& version, const std::string& bytes, const std::string& url = "",
              const std::string& endpoint = kService)
    {
        // Model and hardware are fixed to the fixture device's. With an empty url the image is
        // stored under the legacy name, as the listing test shows for 1.4.0.
        return lib.saveFirmware(endpoint, "Ostrel", "1.3.0", version,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned>(bytes.size()), url);
    }
    bool saveImage(const std::string& version) { return save(version, tfiImage(version, "1.3.0", "Ostrel")); }
    // The offered version, or "-" when none.
    std::string offered(const std::string& maxVersion = "", bool force = false,
                        const std::string& endpoint = kService)
    {
        // Sentinels: a false return must leave url as "unchanged", and "-" stands for no offer.
        std::string url = "unchanged";
        std::string version = "-";
        if (!lib.isNewFirmwareAvailable(endpoint, kSerial, url, version, maxVersion, force)) {
            EXPECT_EQ(url, "unchanged");
            return "-";
        }
        EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
        const fs::path file(url.substr(7));
        EXPECT_TRUE(file.is_absolute()) << url;
        EXPECT_TRUE(fs::exists(file)) << url;
        EXPECT_EQ(fs::canonical(file).parent_path(), fs::canonical(mData)) << url;
        return version;
    }
};

TEST_F(FirmwareTest, NamesFromUrlsAndKeys)
{
    // Pairs of service address and expected key. None of the expected keys keeps a slash or a
    // colon.
    const std::pair<const char*, const char*> services[] = {
        {"", ""},
        {"https://qv.example.test:8443/api", "qv.example.test"},
        {"http://qv.example.test/api/v2", "qv.example.testapiv2"},
        {"qv.example.test", "qv.example.test"},
        {":8080/x", "8080x"},
    };
    for (const auto& [url, key] : services)
        EXPECT_EQ(lib.resolveServiceFilename(url), key) << url;
    // The scheme does not change the key, so an image saved over https is found when asked for
    // over http.
    EXPECT_EQ(lib.resolveServiceFilename("http://a.test/x"), lib.resolveServiceFilename("https://a.test/x"));

    // Only a last segment ending in ".zip" gives a name. A trailing slash, ".tfi", ".", ".." or a
    // bare name without a scheme all give "". Backslashes count as separators.
    const std::pair<const char*, const char*> files[] = {
        {"https://cdn.test/fw/Ostrel-1.2.0.zip", "Ostrel-1.2.0.zip"},
        {"https://cdn.test/zip/", ""},
        {"https://cdn.test/fw/image.tfi", ""},
        {"https:\\\\cdn.test\\fw\\a.zip", "a.zip"},
        {"https://cdn.test/zip/..", ""},
        {"https://cdn.test/zip/.", ""},
        {"fw.zip", ""},
    };
    for (const auto& [url, name] : files)
        EXPECT_EQ(lib.resolveFirmwareFilename(url), name) << url;
    // The legacy name joins the service key, model, hardware and software version with '-' and
    // adds ".tfi".
    EXPECT_EQ(lib.resolveLegacyFirmwareFilename("qv.example.test", "Ostrel", "1.3.0", "1.2.0"),
              "qv.example.test-Ostrel-1.3.0-1.2.0.tfi");
}

TEST_F(FirmwareTest, SavedImagesAreListedAndFound)
{
    const std::string image = tfiImage("1.2.0", "1.3.0", "Ostrel");
    // Both saves of 1.2.0 succeed and share one file, yet the index checked below holds three
    // entries for the three saves.
    ASSERT_TRUE(save("1.2.0", image, "https://cdn.test/fw/Ostrel-1.2.0.zip"));
    ASSERT_TRUE(save("1.2.0", image, "https://cdn.test/fw/Ostrel-1.2.0.zip"));
    ASSERT_TRUE(saveImage("1.4.0"));
    EXPECT_EQ(readFile(mData / "Ostrel-1.2.0.zip"), image);
    EXPECT_TRUE(fs::exists(mData / "qv.example.test-Ostrel-1.3.0-1.4.0.tfi"));
    // No temporary file is left behind.
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"Ostrel-1.2.0.zip", "library.xml",
                                                     "qv.example.test-Ostrel-1.3.0-1.4.0.tfi"}));

    // The stored SHA-256 is the file's, as sha256sum sees it.
    const ptree idx = index();
    const auto& firmwares = idx.get_child("Firmwares");
    ASSERT_EQ(firmwares.size(), 3u);
    const ptree& first = firmwares.begin()->second;
    // The fields of an entry must come in this order.
    std::vector<std::string> keys;
    for (const auto& kv : first)
        keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"Model", "HwVersion", "SwVersion", "Filename", "Endpoint",
                                              "Size", "SHA256"}));
    EXPECT_EQ(first.get<std::string>("Endpoint"), "qv.example.test");
    EXPECT_EQ(first.get<std::size_t>("Size"), image.size());
    // sha256sum prints lowercase hex followed by the path, so its first 64 characters are
    // upper-cased to match the stored digest.
    if (haveTool("sha256sum")) {
        const std::string out =
            TestSupport::runCommand("sha256sum '" + (mData / "Ostrel-1.2.0.zip").string() + "'");
        EXPECT_EQ(boost::to_upper_copy(out.substr(0, 64)), first.get<std::string>("SHA256"));
    }

    ptree info;
    // The same host and port over http finds the https entry. A version that was never saved, or
    // another service, finds nothing.
    ASSERT_TRUE(lib.getFirmwareInfo("http://qv.example.test:8443/api", "Ostrel", "1.3.0", "1.2.0", info));
    EXPECT_EQ(info.get<std::string>("Filename"), "Ostrel-1.2.0.zip");
    EXPECT_FALSE(lib.getFirmwareInfo(kService, "Ostrel", "1.3.0", "1.3.0", info));
    EXPECT_FALSE(lib.getFirmwareInfo("https://other.test", "Ostrel", "1.3.0", "1.2.0", info));

    // clearLog makes logged() see only the messages of the calls that follow.
    clearLog();
    ptree untouched;
    untouched.put("x", "y");
    // An empty software version is refused before any lookup, and the output tree keeps its old
    // content.
    EXPECT_FALSE(lib.getFirmwareInfo(kService, "Ostrel", "1.3.0", "", untouched));
    EXPECT_TRUE(logged("LogLibrary::findFirmwareNode: bad params"));
    EXPECT_EQ(untouched.get<std::string>("x"), "y");
}

// Names from a server or a device never leave the data directory.
TEST_F(FirmwareTest, HostileNamesStayInTheDataDirectory)
{
    const std::string image = "PK\x03\x04 zip";
    // A url ending in ".." yields no zip name, so this save falls back to a built name.
    ASSERT_TRUE(save("1.2.0", image, "https://cdn.test/zip/.."));
    // The model and version contain "../" parts, yet they must still end up as one file in the
    // data directory.
    ASSERT_TRUE(lib.saveFirmware(kService, "../../evil", "1.3.0", "1/../../2",
                                 reinterpret_cast<const unsigned char*>(image.data()),
                                 static_cast<unsigned>(image.size()), "https://cdn.test/fw.tfi"));
    ASSERT_TRUE(save("1.2.1", image, "https://cdn.test/zip\\..\\..\\x.zip"));
    // Every entry under the test root except the data directory itself must sit directly in it, so
    // nothing escaped upward or into a subdirectory.
    for (const auto& entry : fs::recursive_directory_iterator(mRoot)) {
        if (entry.path() != mData) {
            EXPECT_EQ(entry.path().parent_path(), mData) << entry.path();
        }
    }
    // Four distinct files show that none of the three saves overwrote another.
    EXPECT_EQ(dataFiles().size(), 4u); // three images and the index
}

TEST_F(FirmwareTest, DownloadMustMatchTheServiceDigest)
{
    const std::string image = tfiImage("1.2.0", "1.3.0", "Ostrel");
    const auto* data = reinterpret_cast<const unsigned char*>(image.data());
    const unsigned size = static_cast<unsigned>(image.size());
    // calcChecksum gives the reference digest against which the service digest and size are
    // compared.
    const std::string sha = Util::calcChecksum(data, size);

    // One digest has a size that is off by one. The other has a hash that cannot match.
    Vermila::LogLibrary::FirmwareDigest wrongSize{size + 1, sha};
    Vermila::LogLibrary::FirmwareDigest wrongSha{size, std::string(64, '0')};
    EXPECT_FALSE(lib.saveFirmware(kService, "Ostrel", "1.3.0", "1.2.0", data, size, "", wrongSize));
    EXPECT_FALSE(lib.saveFirmware(kService, "Ostrel", "1.3.0", "1.2.0", data, size, "", wrongSha));
    // A refused download must leave no file and no "Firmwares" node.
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"library.xml"});
    EXPECT_FALSE(index().get_child_optional("Firmwares"));

    // The lowercase digest is accepted, so the comparison ignores letter case.
    Vermila::LogLibrary::FirmwareDigest right{size, boost::to_lower_copy(sha)};
    EXPECT_TRUE(lib.saveFirmware(kService, "Ostrel", "1.3.0", "1.2.0", data, size, "", right));
    deviceAt("1.1.0");
    EXPECT_EQ(offered(), "1.2.0");
}

TEST_F(FirmwareTest, ChoosesTheHighestQualifyingVersion)
{
    clearLog();
    // An empty service address offers nothing and must not reach the point where
    // isNewFirmwareAvailable logs.
    EXPECT_EQ(offered("", false, ""), "-");
    EXPECT_FALSE(logged("isNewFirmwareAvailable"));

    for (const char* v : {"1.2.0", "1.10.0", "1.1.0"})
        ASSERT_TRUE(saveImage(v));
    // 2.0.0 is the highest version overall, but it belongs to another service.
    ASSERT_TRUE(save("2.0.0", tfiImage("2.0.0", "1.3.0", "Ostrel"), "", "https://other.test"));

    // Without descriptors the device counts as 0.0.0.
    EXPECT_EQ(offered(), "1.10.0");
    deviceAt("1.1.0");
    // Versions compare by number: 1.10.0 beats 1.2.0, which a text comparison would rank higher.
    EXPECT_EQ(offered(), "1.10.0");
    // With a cap of 1.5.0 the highest image under it, 1.2.0, is offered. The next check shows this
    // still holds when the device reports 1.3.0.
    EXPECT_EQ(offered("1.5.0"), "1.2.0");
    deviceAt("1.3.0");
    EXPECT_EQ(offered("1.5.0"), "1.2.0");
    deviceAt("1.10.0");
    // A device already at the highest version gets nothing, unless force is set, which offers the
    // equal version again.
    EXPECT_EQ(offered(), "-");
    EXPECT_EQ(offered("", true), "1.10.0");
    // Another service's images are never offered.
    deviceAt("1.1.0");
    EXPECT_EQ(offered("", false, "https://other.test"), "2.0.0");
    // A cap of 3.0.0 at kService still gives 1.10.0, because 2.0.0 is stored under the other
    // service.
    EXPECT_EQ(offered("3.0.0"), "1.10.0");

    clearLog();
    std::string url, version;
    // An unknown serial returns false and logs that serial.
    EXPECT_FALSE(lib.isNewFirmwareAvailable(kService, "nobody", url, version, "", false));
    EXPECT_TRUE(logged("LogLibrary::isNewFirmwareAvailable: node not found (serial: nobody)"));
}

// Each stored image is checked again before it is offered; one that fails is passed over.
TEST_F(FirmwareTest, DamagedOrForeignImagesAreNotOffered)
{
    // The device is below both stored versions, so only the image checks decide between 1.2.0 and
    // 1.1.0.
    deviceAt("1.0.0");
    struct Case {
        const char* name;
        std::string bytes;
        bool offered;
    };
    // The target is compared without regard to letter case. The flags in the "any device" and "any
    // hardware" cases let another target or other hardware pass. The header version must equal the
    // version the image was saved under. Bytes without a TFI1 header are refused, while a zip
    // signature is offered without header checks.
    const Case cases[] = {
        {"good", tfiImage("1.2.0", "1.3.0", "Ostrel"), true},
        {"target in other letter case", tfiImage("1.2.0", "1.3.0", "OSTREL"), true},
        {"other target", tfiImage("1.2.0", "1.3.0", "Talvo"), false},
        {"other target, any device", tfiImage("1.2.0", "1.3.0", "Talvo", 0x0004), true},
        {"other hardware", tfiImage("1.2.0", "2.0.0", "Ostrel"), false},
        {"other hardware, any hardware", tfiImage("1.2.0", "0.0.0", "Ostrel", 0x0008), true},
        {"header names another version", tfiImage("1.9.0", "1.3.0", "Ostrel"), false},
        {"no firmware image", std::string(200, 'x'), false},
        {"zip archive", std::string("PK\x03\x04", 4) + std::string(50, 'z'), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case under a service of its own.
        const std::string endpoint = "https://case" + std::to_string(++n) + ".test";
        // A valid 1.1.0 is stored every time, so a refused 1.2.0 falls back to it rather than to
        // no offer.
        ASSERT_TRUE(save("1.1.0", tfiImage("1.1.0", "1.3.0", "Ostrel"), "", endpoint));
        ASSERT_TRUE(save("1.2.0", c.bytes, "", endpoint));
        clearLog();
        EXPECT_EQ(offered("", false, endpoint), c.offered ? "1.2.0" : "1.1.0");
        // A refused image must be logged, and an accepted one must not be.
        EXPECT_EQ(logged("firmware 1.2.0 for Ostrel is not offered"), !c.offered);
    }
}

TEST_F(FirmwareTest, ChangedFilesAreNotOffered)
{
    deviceAt("1.0.0");
    ASSERT_TRUE(saveImage("1.1.0"));
    ASSERT_TRUE(saveImage("1.2.0"));
    // This is the legacy name, since save was called without a url.
    const fs::path file = mData / "qv.example.test-Ostrel-1.3.0-1.2.0.tfi";
    std::string bytes = readFile(file);
    EXPECT_EQ(offered(), "1.2.0");

    // Byte 60 lies in the payload, so the header and its CRC stay valid and only the stored
    // SHA-256 can catch the change.
    bytes[60] = static_cast<char>(bytes[60] ^ 1);
    writeFile(file, bytes);
    clearLog();
    EXPECT_EQ(offered(), "1.1.0");
    EXPECT_TRUE(logged("SHA-256 differs"));

    // A longer file with the same header is passed over as well, and so is a missing file. 1.1.0
    // is offered each time.
    writeFile(file, bytes + "tail");
    EXPECT_EQ(offered(), "1.1.0");
    fs::remove(file);
    EXPECT_EQ(offered(), "1.1.0");
}

} // namespace
} // namespace StorageTest

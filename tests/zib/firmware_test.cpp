// The firmware commands: loading and showing images, targets by name, saving TFI images
// (checked by Python's struct/binascii and openssl) and the external-flash image loader.
#include "zib/FirmwareCommands.h"

#include "zib/MemoryDump.h"

#include "tests/zib/ZibTestUtil.h"

#include "Device/NspSerializeDevice.h"
#include "Firmware/FirmwareTarget.h"
#include "Firmware/FirmwareTargetCortex.h"
#include "Firmware/FirmwareTargetMSP430.h"
#include "Tasks/SerializeDevice.h"
#include "tests/TestSupport.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// Address -> byte of every block of a segment.
std::map<std::uint32_t, std::uint8_t> flatten(const DDR::Firmware& firmware, const std::string& segment)
{
    // Each block adds its bytes at its address plus offset. Where two blocks cover one address,
    // the block iterated later wins, so the map shows what the segment finally holds, not how it
    // is split into blocks.
    std::map<std::uint32_t, std::uint8_t> bytes;
    const auto& segments = firmware.getMemorySegments();
    const auto it = segments.find(segment);
    // A segment that is not there gives an empty map, so a comparison against it fails instead of
    // reading past end().
    if (it == segments.end())
        return bytes;
    for (const auto& b : it->second)
        for (std::uint32_t i = 0; i < b->getLength(); ++i)
            bytes[b->getAddr() + i] = b->getData()[i];
    return bytes;
}

int shell(const std::string& command, std::string* out = nullptr)
{
    // Status starts at -1 so it reads as a failure unless runCommand stores one. Stderr is folded
    // into stdout, so a failing tool's message lands in `out`.
    int status = -1;
    const std::string text = TestSupport::runCommand(command + " 2>&1", &status);
    if (out)
        *out = text;
    return status;
}

// A 32-byte version 1/2 header with a correct CRC.
Bytes tfiHeader(const char* magic, std::uint16_t flags, const std::string& target,
                Bytes version = {1, 2, 3, 0}, Bytes hw = {65, 1, 0x02, 0x42})
{
    // The layout written here is: bytes 0-3 magic, 4-5 flags little-endian, 6-9 version, 10-13
    // hardware, 14-29 target padded with zeros, 30-31 the CRC of bytes 0-29 little-endian. The
    // third version and hardware fields are 16-bit, so the defaults read as 1.2.3 (3|0<<8) and
    // 65.1.16898 (0x02|0x42<<8), the numbers HeaderDisplay expects.
    Bytes h(32, 0);
    // `magic` must point to at least four bytes, and no terminator is copied.
    std::memcpy(h.data(), magic, 4);
    h[4] = static_cast<std::uint8_t>(flags);
    h[5] = static_cast<std::uint8_t>(flags >> 8);
    std::copy(version.begin(), version.end(), h.begin() + 6);
    std::copy(hw.begin(), hw.end(), h.begin() + 10);
    // Targets longer than 16 characters are cut, and a 16-character target leaves no zero byte.
    // "0123456789abcdefXYZ" is stored as its first 16 characters, which is what HeaderDisplay
    // expects to see.
    std::copy_n(target.begin(), std::min<std::size_t>(target.size(), 16), h.begin() + 14);
    // The CRC covers the whole header before it, magic included, so changing any of bytes 0-29 or
    // either CRC byte makes the check fail.
    const std::uint16_t crc = DDR::crc16(h.data(), 30);
    h[30] = static_cast<std::uint8_t>(crc);
    h[31] = static_cast<std::uint8_t>(crc >> 8);
    return h;
}

// The same 16-byte key and vector each appear twice: as comma lists for the front end's key and iv
// settings, and as plain hex for openssl and the Python readers.
const std::string kKey = "0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0x0c,0x0d,0x0e,0x0f";
const std::string kIv = "0xf0,0xe1,0xd2,0xc3,0xb4,0xa5,0x96,0x87,0x78,0x69,0x5a,0x4b,0x3c,0x2d,0x1e,0x0f";
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";
const std::string kIvHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

class FirmwareTest : public FrontEndTest
{
  protected:
    ScratchDir dir;

    void SetUp() override
    {
        // The front-end commands keep their state in globals that outlive a test, so every global
        // this file touches is reset here. 0xFC00 is the start address an unnamed device gets, as
        // StartAddressByDeviceName checks.
        FrontEndTest::SetUp();
        pFirmware.reset();
        tfiFirmwareData.clear();
        tfiFirmwareSize = 0;
        firmwareLoaded = false;
        memStartAddr = 0xFC00;
        firmwareType = "ti";
        firmwareKey.clear();
        firmwareIv.clear();
        tfiFirmwareDevice.clear();
        firmwareSaveType = "tfi";
        fullExtCopy = false;
        extFlashSkipMgmt = true;
        // SetUp installs NSPSerializeDevice's factory, and TearDown clears it before the base
        // teardown so that later tests do not inherit it.
        Task::setSerializeDeviceFactory(&NSPSerializeDevice::createForHost);
    }
    void TearDown() override
    {
        Task::setSerializeDeviceFactory(nullptr);
        FrontEndTest::TearDown();
    }
    template <class F> int run(F f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        // Output is kept whole, with nothing filtered out.
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    int load(const std::string& file, const std::string& type, std::string& out)
    {
        // load_firmware takes its file and type from these globals, so they must be set before the
        // call.
        firmwareFile = file;
        firmwareType = type;
        return run([] { return load_firmware(); }, out);
    }
};

TEST_F(FirmwareTest, HexTiAndBinaryLoadToTheSameBytes)
{
    if (!TestSupport::haveTool("srec_cat") || !TestSupport::haveTool("objcopy"))
        GTEST_SKIP() << "srec_cat or objcopy not found";
    writeFile("image.bin", pattern(3000, 7));
    // The HEX file carries the binary as it is, while the TI-TXT file is shifted to 0xFC00.
    // objcopy then confirms, separately from the loader, that the HEX file holds the original
    // bytes.
    ASSERT_EQ(shell("srec_cat image.bin -binary -o image.hex -intel"), 0);
    ASSERT_EQ(shell("srec_cat image.bin -binary -offset 0xFC00 -o image.txt -ti-txt"), 0);
    // objcopy reads the HEX file back to the same bytes: the file itself is right.
    ASSERT_EQ(shell("objcopy -I ihex -O binary image.hex check.bin"), 0);
    ASSERT_EQ(readFile("check.bin"), pattern(3000, 7));

    std::map<std::string, std::map<std::uint32_t, std::uint8_t>> loaded;
    for (const auto& [file, type] : std::vector<std::pair<std::string, std::string>>{
             {"image.bin", "bin"}, {"image.hex", "hex"}, {"image.txt", "ti"}}) {
        std::string out;
        ASSERT_EQ(load(file, type, out), 0) << out;
        EXPECT_EQ(out, "Loading firmware from " + file + "... Done.\n\nProcessing firmware... Done.\n");
        // Each load replaces pFirmware, so the main segment is flattened right after its own load.
        loaded[type] = flatten(*pFirmware, "main");
    }
    EXPECT_EQ(loaded["bin"].size(), 3000u);
    // The raw binary has no addresses of its own and lands at memStartAddr, 0xFC00 from SetUp. The
    // HEX and TI-TXT loads must give exactly the same address-to-byte map.
    EXPECT_EQ(loaded["bin"].begin()->first, 0xFC00u);
    EXPECT_EQ(loaded["hex"], loaded["bin"]);
    EXPECT_EQ(loaded["ti"], loaded["bin"]);

    std::string out;
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    // rfind with position 0 works as a starts-with test, so the text after the opening parenthesis
    // is not checked.
    EXPECT_EQ(out.rfind("Firmware size: \n\tmain: 3000 bytes (", 0), 0u) << out;
}

TEST_F(FirmwareTest, StartAddressByDeviceName)
{
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"dartel", 0x18000},
        {"DARTEL_S120", 0},
        {"corboot", 0x14000},
        {"yqx", 0x2000},
        {"Talvo", 0},
        {"talvo2", 0},
        {"TALVOSERV", 0x84000000},
        {"talvo2serv", 0x84000000},
        {"talvobsl", 0},
        {"Talvo2BSL", 0},
        {"", 0xFC00},
        {"ostrel", 0xFC00},
    };
    for (const auto& [name, address] : cases) {
        tfiFirmwareDevice = name;
        // memStartAddr is set to a wrong value before each call. A case then fails if the setter
        // leaves the value alone, even when the expected address equals the previous case's.
        memStartAddr = 0x1234;
        setFirmwareMemStartAddr();
        EXPECT_EQ(memStartAddr, address) << name;
    }
}

TEST_F(FirmwareTest, LoadRefusals)
{
    // Five bytes, shorter than the 32-byte header. The empty file covers the zero-length case.
    writeFile("short.tfi", Bytes{'T', 'F', 'I', '1', 0});
    writeFile("empty.tfi", {});
    Bytes badCrc = tfiHeader("TFI1", 0, "ostrel");
    // Flipping one bit of the stored CRC leaves every other field valid, so only the checksum rule
    // can reject this file.
    badCrc[31] ^= 1;
    writeFile("badcrc.tfi", badCrc);
    // An unknown magic with a correct CRC, so only the magic is wrong.
    Bytes unknown = tfiHeader("XYZ1", 0, "ostrel");
    writeFile("unknown.tfi", unknown);
    writeFile("bad.hex", Bytes{':', 'z', 'z', '\n'});
    struct Case {
        std::string file, type;
        std::string message;
    };
    // The first case names a file that is never created, yet it expects the type error. "TI" is
    // refused while "ti" loads elsewhere, so type names are compared with case.
    const std::vector<Case> cases = {
        {"x", "TI", "Invalid firmware type 'TI'\n"},
        {"missing.txt", "ti",
         "Loading firmware from missing.txt... Failed.\nerrno: No such file or directory"},
        {"short.tfi", "tfi", "\nError: invalid TFI firmware \n"},
        {"empty.tfi", "tfi3", "\nError: invalid TFI firmware \n"},
        {"unknown.tfi", "tfi2", "\nError: invalid TFI firmware \n"},
        {"badcrc.tfi", "tfi", "\nError: invalid checksum for firmware\n"},
        {"bad.hex", "hex", "\nError while loading firmware: "},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(load(c.file, c.type, out), -1) << c.file;
        EXPECT_TRUE(contains(out, c.message)) << c.file << ": " << out;
        // A refused load must not mark firmware as loaded. SetUp cleared the flag once, and no
        // case here succeeds.
        EXPECT_FALSE(firmwareLoaded) << c.file;
    }
}

TEST_F(FirmwareTest, HeaderDisplay)
{
    // A TFI3 file loaded as "tfi" is shown with the version 1/2 layout.
    Bytes v3(40, 0);
    // A 40-byte all-zero body after the TFI3 magic still loads as "tfi" and shows its version as
    // unknown.
    std::memcpy(v3.data(), "TFI3", 4);
    writeFile("v3.tfi", v3);
    std::string out;
    ASSERT_EQ(load("v3.tfi", "tfi", out), 0) << out;
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    EXPECT_EQ(out.rfind("TFI version: (unknown)\n", 0), 0u) << out;

    writeFile("v1.tfi", tfiHeader("TFI1", 0, "ostrel"));
    ASSERT_EQ(load("v1.tfi", "tfi", out), 0) << out;
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    EXPECT_EQ(out, "TFI version: TFI1\nFirmware version: 1.2.3\nFirmware target device: ostrel\n"
                   "Firmware target hardware: 65.1.16898 (A1.B2)\nFirmware flags: None\n\n");

    // Flags 0x1C set three bits (0x04, 0x08, 0x10), and three names are expected. The 19-character
    // target shows cut to 16.
    writeFile("v2.tfi", tfiHeader("TFI2", 0x1C, "0123456789abcdefXYZ"));
    ASSERT_EQ(load("v2.tfi", "tfi2", out), 0) << out;
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    EXPECT_TRUE(contains(out, "Firmware target device: 0123456789abcdef\n")) << out;
    EXPECT_TRUE(contains(out, "Firmware flags: TFI_FLAG_ALLOW_ANY_DEVICE TFI_FLAG_ALLOW_ANY_HARDWARE "
                              "TFI_ENCRYPT_CTR \n"))
        << out;

    // A TFI2 header whose CRC does not hold is taken as enciphered.
    Bytes enc = tfiHeader("TFI2", 0, "ostrel");
    // Changing a target byte breaks the CRC without touching the magic, which makes the loader
    // treat the header as enciphered.
    enc[20] ^= 0x55;
    writeFile("enc.tfi", enc);
    ASSERT_EQ(load("enc.tfi", "tfi2", out), 0) << out;
    // A key given without an iv is refused for display.
    firmwareKey = "0x01,0x02";
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    EXPECT_EQ(out,
              "TFI version: TFI2\n\nEncrypted header, cannot show firmware info unless both key and iv are "
              "specified\n");
    // Seventeen key values, one too many. The size error comes out even though the iv is a single
    // value.
    firmwareKey = "0,1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10";
    firmwareIv = "1";
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    EXPECT_EQ(out, "TFI version: TFI2\n\nError: key is too big\n");
}

TEST_F(FirmwareTest, TargetsByName)
{
    struct Case {
        std::string name;
        std::string reported; // empty: no target
    };
    const std::vector<Case> cases = {
        {"OSTREL", "Ostrel"},
        {"ranvit", "Ostrel"},
        {"OstrelV2", "Ostrel"},
        {"qolm", "Ostrel"},
        {"Talvo", "talvo"},
        {"talvo2", "talvo2"},
        {"Dartel", "Dartel"},
        {"dartel_s120", "Dartel_S120"},
        {"corboot", "Corboot"},
        {"TalvoServ", "talvoserv"},
        {"", ""},
        {"nothing", ""},
    };
    memStartAddr = 0;
    for (const auto& c : cases) {
        // Lookups accept several spellings and aliases and return null for empty or unknown names.
        // The reported name is the target's own, which can differ in case from the name asked for.
        auto target = getFirmwareTargetFromName(c.name);
        if (c.reported.empty()) {
            EXPECT_EQ(target, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(target, nullptr) << c.name;
        EXPECT_STREQ(target->targetName(), c.reported.c_str()) << c.name;
    }
    // "OstrelV2" and "ostrel" both report Ostrel, but only the first yields the V2 subclass, and
    // the cast tells them apart.
    EXPECT_NE(dynamic_cast<DDR::FirmwareTargetOstrelV2*>(getFirmwareTargetFromName("OstrelV2").get()),
              nullptr);
    EXPECT_EQ(dynamic_cast<DDR::FirmwareTargetOstrelV2*>(getFirmwareTargetFromName("ostrel").get()), nullptr);
    EXPECT_STREQ(getFirmwareTargetFromName("Talvo2BSL")->targetName(), "talvo2bsl");
}

TEST_F(FirmwareTest, PayloadChecksum)
{
    const std::string text = "123456789";
    // "123456789" is the standard CRC check string, and 0x29B1 is the check value of CRC-16 with
    // polynomial 0x1021 and initial value 0xFFFF. binascii.crc_hqx computes the same CRC with
    // 0xFFFF in pythonHeader.
    EXPECT_EQ(getFirmwarePayloadChecksum(reinterpret_cast<const std::uint8_t*>(text.data()), 9), 0x29B1u);
    // With no bytes, the result is the initial value itself, and a null pointer with zero length
    // is accepted.
    EXPECT_EQ(getFirmwarePayloadChecksum(nullptr, 0), 0xFFFFu);
}

class FirmwareSaveTest : public FirmwareTest
{
  protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // A small MSP430 image at the start of the watch's flash.
        std::string text = "@fc00\n";
        // The TI-TXT text is an "@fc00" address line, then the 600 bytes as uppercase hex sixteen
        // to a line, then "q" to end it. 600 bytes make 37 full lines plus one line of 8.
        const Bytes bytes = pattern(600, 9);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            char b[4];
            // Four characters hold the two hex digits and the terminator.
            std::snprintf(b, sizeof b, "%02X", bytes[i]);
            text += b;
            text += (i % 16 == 15) ? "\n" : " ";
        }
        text += "\nq\n";
        writeText("watch.txt", text);
        std::string out;
        ASSERT_EQ(load("watch.txt", "ti", out), 0) << out;
        firmwareSaveName = "out.tfi";
        tfiFirmwareVersion = "1.2.3";
        tfiFirmwareTargetHardware = "4.5.6";
        tfiFirmwareDevice = "ostrel";
        // Every option flag starts off, so each test turns on only what it checks.
        firmwareAllowAnyBom = firmwareAllowAnyDevice = firmwareFlashForce = firmwareSaveChunks = false;
    }
    // The saved file's header as Python reads it, after the counter-less keystream of
    // openssl (AES-128-ECB of the vector) is taken off bytes 4-31 when `decipher` is set.
    nlohmann::json pythonHeader(bool decipher)
    {
        // The keystream is the vector enciphered with AES-128-ECB. Feeding the vector twice gives
        // two equal 16-byte blocks, and only the first 16 bytes are used, repeating, over the 28
        // header bytes after the magic; the magic stays clear. '<HBBHBBH' reads the flags, then
        // version and hardware as two bytes and a 16-bit field each.
        const std::string script =
            "import sys, struct, binascii, subprocess, json\n"
            "d = bytearray(open('out.tfi','rb').read())\n"
            "if len(sys.argv) > 1:\n"
            "    ks = subprocess.run(['openssl','enc','-aes-128-ecb','-nopad','-K',sys.argv[1]],\n"
            "        input=bytes.fromhex(sys.argv[2])*2, stdout=subprocess.PIPE, check=True).stdout\n"
            "    for i in range(28): d[4+i] ^= ks[i % 16]\n"
            "f, a, b, c, x, y, z = struct.unpack('<HBBHBBH', bytes(d[4:14]))\n"
            "crc = struct.unpack('<H', bytes(d[30:32]))[0]\n"
            "print(json.dumps({'magic': bytes(d[:4]).decode('latin-1'), 'flags': f,\n"
            "    'version': '%d.%d.%d' % (a, b, c), 'hw': '%d.%d.%d' % (x, y, z),\n"
            "    'target': bytes(d[14:30]).split(b'\\0')[0].decode('latin-1'),\n"
            "    'crcOk': crc == binascii.crc_hqx(bytes(d[:30]), 0xFFFF), 'size': len(d)}))\n";
        writeText("check.py", script);
        int status = -1;
        // The key and vector hex go to the script only when deciphering, which is the script's
        // len(sys.argv) > 1 branch.
        const std::string out = TestSupport::runCommand(
            "python3 check.py " + (decipher ? kKeyHex + " " + kIvHex : std::string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        // Parsing does not throw: output that is not JSON gives a discarded value, and the status
        // check above shows the script's text.
        return nlohmann::json::parse(out, nullptr, false);
    }
};

TEST_F(FirmwareSaveTest, StreamFormHeaderReadsBackInPython)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 not found";
    std::string out;
    ASSERT_EQ(run([] { return save_firmware(); }, out), 0) << out;
    EXPECT_TRUE(contains(out, "TFI version: TFI1\nFirmware version: 1.2.3\nFirmware target device: ostrel\n"))
        << out;
    EXPECT_TRUE(contains(out, "Saving image to out.tfi...Done. Image size is ")) << out;
    const auto h = pythonHeader(false);
    // With the default "tfi" save type the magic is TFI1 and the flags are zero. The file must be
    // longer than the 32-byte header plus the 600 payload bytes.
    EXPECT_EQ(h["magic"], "TFI1");
    EXPECT_EQ(h["flags"], 0);
    EXPECT_EQ(h["version"], "1.2.3");
    EXPECT_EQ(h["hw"], "4.5.6");
    EXPECT_EQ(h["target"], "ostrel");
    EXPECT_EQ(h["crcOk"], true);
    EXPECT_GT(h["size"].get<int>(), 32 + 600);

    // The saved file loads as a TFI image and shows the same header.
    ASSERT_EQ(load("out.tfi", "tfi", out), 0) << out;
}

TEST_F(FirmwareSaveTest, EncryptedStreamFormNeverShowsTheKey)
{
    if (!TestSupport::haveTool("python3") || !TestSupport::haveTool("openssl"))
        GTEST_SKIP() << "python3 or openssl not found";
    firmwareSaveType = "tfi2";
    firmwareAllowAnyBom = firmwareAllowAnyDevice = true;
    firmwareKey = kKey;
    firmwareIv = kIv;
    std::string out;
    ASSERT_EQ(run([] { return save_firmware(); }, out), 0) << out;
    EXPECT_TRUE(contains(out, "Using key and iv for encryption\n")) << out;
    // Neither the colon-separated form nor a lowercase hex byte of the key may appear in the
    // output; "0a" is one of the key's bytes.
    EXPECT_FALSE(contains(out, "00:01:02")) << out;
    EXPECT_FALSE(contains(out, "0a")) << out;
    const auto plain = pythonHeader(false);
    // Read without deciphering, the header's CRC must fail, which shows the header really is
    // enciphered.
    EXPECT_EQ(plain["crcOk"], false); // enciphered header
    const auto h = pythonHeader(true);
    EXPECT_EQ(h["magic"], "TFI2");
    // The expected flags are bits 1, 4 and 8. SetUp set hardware 4.5.6 and target ostrel, yet with
    // both allow-any options on, the deciphered header must carry zeros and an empty target.
    EXPECT_EQ(h["flags"], 1 | 4 | 8);
    EXPECT_EQ(h["hw"], "0.0.0");
    EXPECT_EQ(h["target"], "");
    EXPECT_EQ(h["crcOk"], true);

    // The front end's own display deciphers it with the same key and vector.
    ASSERT_EQ(load("out.tfi", "tfi2", out), 0) << out;
    ASSERT_EQ(run([] { return (show_firmware_size(), 0); }, out), 0);
    EXPECT_TRUE(contains(out, "Firmware version: 1.2.3\n")) << out;
}

TEST_F(FirmwareSaveTest, ChunkFormReadsBackWithTheIndependentReader)
{
    if (!TestSupport::haveTool("python3") || !TestSupport::haveTool("openssl"))
        GTEST_SKIP() << "python3 or openssl not found";
    firmwareSaveChunks = true;
    struct Case {
        std::string type;
        bool encrypt;
        int flags;
    };
    // The encrypted cases expect flags 0x11 and the plain ones 0, in both TFI2 and TFI3.
    for (const Case& c : {Case{"tfi2", false, 0}, Case{"tfi3", false, 0}, Case{"tfi3", true, 0x11},
                          Case{"tfi2", true, 0x11}}) {
        firmwareSaveType = c.type;
        // Key and iv are set on every pass because the globals keep the previous case's values.
        firmwareKey = c.encrypt ? kKey : "";
        firmwareIv = c.encrypt ? kIv : "";
        std::string out;
        ASSERT_EQ(run([] { return save_firmware(); }, out), 0) << out;
        int status = -1;
        // The reader script comes from the source tree and gets the hex key and vector only for
        // encrypted cases.
        const std::string json = TestSupport::runCommand(
            "python3 " + std::string(ZIB_SOURCE_DIR) + "/tests/Firmware/tfi_reader.py out.tfi" +
                (c.encrypt ? " --key " + kKeyHex + " --iv " + kIvHex : std::string()),
            &status);
        ASSERT_EQ(status, 0) << json;
        const auto r = nlohmann::json::parse(json, nullptr, false);
        EXPECT_EQ(r["magic"], c.type == "tfi3" ? "TFI3" : "TFI2") << c.type;
        EXPECT_EQ(r["flags"], c.flags) << c.type;
        EXPECT_EQ(r["headerCrcOk"], true) << c.type << json;
        EXPECT_EQ(r["target"], "ostrel") << c.type;
        // Only TFI3 is checked for payload size and payload checksum. For both types, each FLII
        // chunk must pass its own CRC.
        if (c.type == "tfi3") {
            EXPECT_EQ(r["payloadSizeOk"], true) << json;
            EXPECT_EQ(r["payloadChecksumOk"], true) << json;
        }
        ASSERT_FALSE(r["chunks"].empty()) << json;
        for (const auto& chunk : r["chunks"])
            if (chunk["id"] == "FLII") {
                EXPECT_EQ(chunk["crcOk"], true) << json;
            }
    }
}

TEST_F(FirmwareSaveTest, Refusals)
{
    struct Case {
        std::function<void()> setup;
        std::string message;
    };
    // Each setup changes one thing from the SetUp state. The key-too-big case uses a comma
    // expression to set both a 17-value key and the iv.
    const std::vector<Case> cases = {
        {[] { firmwareSaveType = "bin"; }, "only TFI saving supported at the moment\n"},
        {[] { tfiFirmwareVersion.clear(); }, "Saving needs to have firmware version"},
        {[] { tfiFirmwareTargetHardware.clear(); }, "Saving needs to have firmware version"},
        {[] { firmwareFlashForce = true; },
         "Error: --flashforce, --allowanydevice and --allowanybom requires TFI v2 or TFI v3\n"},
        {[] { tfiFirmwareDevice = "nothing"; }, "Error: no firmware target found for 'nothing'\n"},
        {[] { firmwareKey = kKey; }, "\nError: for encryption you must specify both key and iv\n"},
        {[] { (firmwareKey = kKey + ",0x10"), firmwareIv = kIv; }, "\nError: key is too big\n"},
        {[] { tfiFirmwareVersion = "1.x.3"; }, "Exception caught: "},
        {[] { firmwareSaveChunks = true; }, "Error: chunk format requires TFI v2 or TFI v3\n"},
        {[] { firmwareSaveName = "nodir/out.tfi"; }, "Error: cannot write nodir/out.tfi"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh SetUp, which also reloads watch.txt, so a refusal can only
        // come from the one setting changed next.
        SetUp();
        c.setup();
        std::string out;
        EXPECT_EQ(run([] { return save_firmware(); }, out), -1) << c.message;
        EXPECT_TRUE(contains(out, c.message)) << c.message << "\n" << out;
        // A refused save must not leave out.tfi behind, the unwritable-path case included.
        EXPECT_FALSE(fs::exists("out.tfi")) << c.message;
        // Tearing down after each case clears the device factory that the repeated SetUp
        // installed.
        FirmwareTest::TearDown();
    }
}

TEST_F(FirmwareTest, ExternalFlashImageKeepsNonEmptyPieces)
{
    Bytes file = pattern(1300, 5);
    // Bytes 512-1023 become all 0xFF, one whole piece of the file.
    std::fill(file.begin() + 512, file.begin() + 1024, 0xFF);
    writeFile("ext.bin", file);
    firmwareExtFlashFile = "ext.bin";
    std::string out;
    ASSERT_EQ(run([] { return load_extflash(); }, out), 0) << out;
    EXPECT_EQ(out, "Loading ext flash image from ext.bin...Done.\n");
    ASSERT_NE(pFirmware, nullptr);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
    for (const auto& b : pFirmware->getSegment("ext"))
        blocks.push_back({b->getAddr(), b->getLength()});
    // The pieces are 512 bytes long, and the all-0xFF piece is dropped. The last piece is the 276
    // bytes left after offset 1024 (1300 - 1024).
    EXPECT_EQ(blocks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 512}, {1024, 276}}));

    // pFirmware is cleared so the second load starts with no firmware. With fullExtCopy set, all
    // three pieces are kept, the 0xFF one included.
    pFirmware.reset();
    fullExtCopy = true;
    ASSERT_EQ(run([] { return load_extflash(); }, out), 0) << out;
    EXPECT_EQ(pFirmware->getNumBlocks("ext"), 3u);

    firmwareExtFlashFile = "missing.bin";
    // A missing file gives -1, and the message follows the unfinished "Loading" line.
    EXPECT_EQ(run([] { return load_extflash(); }, out), -1);
    EXPECT_EQ(out, "Loading ext flash image from missing.bin...\nError: cannot open file missing.bin\n");
}

} // namespace

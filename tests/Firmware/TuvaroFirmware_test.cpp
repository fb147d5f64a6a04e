// The TFI container: images written by the writer are read by an independent Python reader
// (tests/Firmware/tfi_reader.py, keystream through openssl) and by the library's own reader.
#include "Firmware/TfiReader.h"
#include "Firmware/TuvaroFirmware.h"

#include "Firmware/FirmwareTarget.h"
#include "FirmwareTestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

using DDR::Firmware;
using DDR::TuvaroFirmware;
using namespace FirmwareTest;

namespace
{

// 3 erase ranges and 2 image blocks of 100 and 0 bytes.
Firmware exampleModel()
{
    // Three 0x200-byte erase ranges go under "main_erase" at 0x1000, 0x1200 and 0x1400; the last
    // argument false separates them from the two "main" blocks, which the readers report as FLIE
    // and FLII chunks in that order.
    Firmware fw;
    for (std::uint32_t i = 0; i < 3; ++i)
        fw.addBlock("main_erase", block(0x1000 + i * 0x200, std::vector<std::uint8_t>(0x200), false));
    fw.addBlock("main", block(0x8000, pattern(100, 4)));
    fw.addBlock("main", block(0x9000, {}));
    return fw;
}

// Copies the writer's output into a vector and frees the writer's buffer with delete[], so the
// caller owns that buffer. A failed serialization gives an empty vector, which the size and
// emptiness checks then catch.
std::vector<std::uint8_t> serialize(TuvaroFirmware& writer, DDR::FirmwareTarget& target)
{
    unsigned char* data = nullptr;
    unsigned int size = 0;
    if (!writer.serialize(target, &data, &size))
        return {};
    std::vector<std::uint8_t> out(data, data + size);
    delete[] data;
    return out;
}

// The system's Python starts faster than a version manager's shim in front of it.
std::string python()
{
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

bool havePython()
{
    // Succeeds only if the interpreter starts and can import the two modules the reader script
    // needs; all output is discarded, and only a zero exit status counts.
    return std::system((python() + " -c 'import json, binascii' >/dev/null 2>&1").c_str()) == 0;
}

nlohmann::json pythonRead(const TempDir& dir, const std::vector<std::uint8_t>& image,
                          const std::string& extra = "")
{
    // Every call overwrites the same image.tfi in the directory, so one TempDir can serve any
    // number of reads within a test.
    const std::string path = dir.file("image.tfi");
    writeFile(path, image);
    int status = -1;
    const std::string out = TestSupport::runCommand(
        python() + " " + ZIB_SOURCE_DIR + "/tests/Firmware/tfi_reader.py " + path + " " + extra, &status);
    EXPECT_EQ(status, 0) << out;
    // A nonzero exit already fails the test above; parsing without exceptions turns bad output
    // into a discarded value, which the callers' is_object checks reject.
    return nlohmann::json::parse(out, nullptr, false);
}

std::string targetHex(const std::string& name)
{
    std::string hex;
    char buf[3];
    // Gives the 16-byte zero-padded target field as 32 hex digits. For example, "short" gives its
    // 5 bytes as 10 digits, followed by 11 "00" pairs.
    for (std::size_t i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
        hex += buf;
    }
    return hex;
}

} // namespace

TEST(TfiContainer, ChunkImagesOfEveryVersionReadIndependently)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    DDR::FirmwareTargetGeneric target("generic-target", 0, 0x10000, 512);
    const struct {
        int format;
        const char* magic;
        std::size_t size;
    } cases[] = {{1, "TFI1", 202}, {2, "TFI2", 202}, {3, "TFI3", 40 + 3 * 16 + 114 + 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magic);
        TuvaroFirmware writer(exampleModel());
        // Format 1 is the default, so it is left unset: setting "fileformat" to 1 explicitly
        // selects TFI3, as the next test shows.
        if (c.format != 1)
            writer.setProperty("fileformat", const_cast<int*>(&c.format));
        DDR::TFIVersionInternal version(1, 2, 300), hw(4, 5, 6);
        std::uint16_t flags = DDR::TFI_FLAG_ALLOW_ANY_DEVICE;
        writer.setProperty("version", &version);
        writer.setProperty("hwversion", &hw);
        writer.setProperty("flags", &flags);
        // An unknown key must leave serialization working and the image size unchanged, which the
        // size assertion below checks.
        writer.setProperty("no such key", &flags);
        std::vector<std::uint8_t> image = serialize(writer, target);
        ASSERT_EQ(image.size(), c.size);
        if (c.format == 3) {
            // The payload fields are filled in by a second serialization.
            std::uint32_t size = static_cast<std::uint32_t>(image.size() - 40);
            std::uint32_t sum = DDR::crc16(image.data() + 40, size);
            EXPECT_EQ(image[30] | image[34], 0); // both 0 until set
            writer.setProperty("payloadSize", &size);
            writer.setProperty("payloadChecksum", &sum);
            // The new image has the same length, so the size and checksum computed from the first
            // image still describe its payload.
            image = serialize(writer, target);
        }
        const nlohmann::json j = pythonRead(dir, image);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["magic"], c.magic);
        EXPECT_EQ(j["headerCrcOk"], true);
        EXPECT_EQ(j["version"], "1.2.300");
        EXPECT_EQ(j["hwversion"], "4.5.6");
        EXPECT_EQ(j["flags"], 4);
        EXPECT_EQ(j["target"], "generic-target");
        EXPECT_FALSE(j.contains("truncated"));
        if (c.format == 3) {
            EXPECT_EQ(j["payloadSizeOk"], true);
            EXPECT_EQ(j["payloadChecksumOk"], true);
        }
        const auto& chunks = j["chunks"];
        // Three FLIE erase chunks come first, then the two FLII image chunks, in the order the
        // blocks were added.
        ASSERT_EQ(chunks.size(), 5u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(chunks[i]["id"], "FLIE");
            EXPECT_EQ(chunks[i]["address"], 0x1000 + i * 0x200);
            // TFI3 erase chunks carry the range size (0x200), while TFI1 and TFI2 carry a zero
            // field in its place.
            if (c.format == 3) {
                EXPECT_EQ(chunks[i]["size"], 0x200);
            } else {
                EXPECT_EQ(chunks[i]["zero"], 0);
            }
        }
        EXPECT_EQ(chunks[3]["id"], "FLII");
        EXPECT_EQ(chunks[3]["dataLength"], 100);
        EXPECT_EQ(chunks[3]["crcOk"], true);
        EXPECT_EQ(chunks[4]["dataLength"], 0);
        // The empty block still gives a chunk: length 6 with no data bytes, and a CRC that the
        // reader accepts.
        EXPECT_EQ(chunks[4]["length"], 6);
        EXPECT_EQ(chunks[4]["crcOk"], true);

        // Our own reader agrees, and a flipped header byte fails the CRC.
        DDR::TFIHeaderInfo header;
        ASSERT_TRUE(DDR::readTfiHeader(image.data(), image.size(), header));
        EXPECT_EQ(header.version, c.format);
        EXPECT_FALSE(header.enciphered);
        std::vector<DDR::TFIChunk> list;
        EXPECT_TRUE(DDR::readTfiChunks(image.data(), image.size(), header, list));
        EXPECT_EQ(list.size(), 5u);
        // The three offsets lie inside the header, the last one just before its end, so every flip
        // must break the header CRC.
        for (std::size_t at : {std::size_t(0) + 5, std::size_t(14), header.headerSize - 3}) {
            std::vector<std::uint8_t> flipped = image;
            flipped[at] ^= 0x40;
            EXPECT_EQ(pythonRead(dir, flipped)["headerCrcOk"], false) << at;
            DDR::TFIHeaderInfo h;
            const bool ok = DDR::readTfiHeader(flipped.data(), flipped.size(), h);
            // A TFI1 header is never enciphered: a bad CRC makes it invalid.
            EXPECT_EQ(ok, c.format != 1) << at;
            if (ok) {
                // For TFI2 and TFI3 the library reader still accepts a header whose CRC fails,
                // treating it as enciphered instead of rejecting it.
                EXPECT_TRUE(h.enciphered);
            }
        }
    }
}

TEST(TfiContainer, HeaderFieldsAndEdges)
{
    DDR::FirmwareTargetGeneric target("from-target", 0, 0x10000, 512);
    TempDir dir;
    const struct {
        std::string name;
        std::string stored;
    } names[] = {{"SixteenCharsName", "SixteenCharsName"},
                 {"SeventeenCharName", "SeventeenCharNam"},
                 {"short", "short"}};
    for (const auto& n : names) {
        TuvaroFirmware writer;
        std::string name = n.name;
        writer.setProperty("target", &name);
        const auto image = serialize(writer, target);
        // The writer has no blocks, so the image is the default-format header alone, 32 bytes.
        ASSERT_EQ(image.size(), 32u); // the header alone
        // Only this stored-name check needs the reader script; the rest of the test runs without
        // Python.
        if (havePython()) {
            EXPECT_EQ(pythonRead(dir, image)["targetHex"], targetHex(n.stored)) << n.name;
        }
    }
    // Without a target property the target's name is kept, also for a later target.
    TuvaroFirmware writer;
    DDR::FirmwareTargetGeneric other("other", 0, 0x10000, 512);
    auto image = serialize(writer, target);
    image = serialize(writer, other);
    DDR::TFIHeaderInfo header;
    ASSERT_TRUE(DDR::readTfiHeader(image.data(), image.size(), header));
    EXPECT_EQ(header.target, "from-target");

    // "fileformat" 1 is reported and selects TFI3.
    TestSupport::LogCapture log;
    int one = 1;
    writer.setProperty("fileformat", &one);
    image = serialize(writer, target);
    // Forty bytes is the TFI3 header with no chunks, twice the 32 bytes of the default header
    // check above... no, eight bytes more than the 32-byte default header.
    EXPECT_EQ(image.size(), 40u);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "TFI3");
    // The writer logs its check that the format is 2 or 3 when it is given 1, and the captured log
    // must contain that check's text.
    EXPECT_TRUE(log.contains("ver == 2 || ver == 3"));

    EXPECT_EQ(DDR::TFIVersionInternal::fromString("2.10.1234").build, 1234);
    // A version string without numbers parses to zero fields instead of failing.
    EXPECT_EQ(DDR::TFIVersionInternal::fromString("x.y").major, 0);
    EXPECT_EQ(DDR::tfiFlagNames(0, 2), "None");
    // Each flag name is followed by a space, even the last; with the same bits, format 3 also
    // names FLASH_FORCE, which format 2 does not.
    EXPECT_EQ(DDR::tfiFlagNames(0x31, 2), "ENCRYPTED TFI_ENCRYPT_CTR ");
    EXPECT_EQ(DDR::tfiFlagNames(0x31, 3), "ENCRYPTED TFI_ENCRYPT_CTR FLASH_FORCE ");
}

TEST(TfiContainer, KeystreamAgreesWithOpenssl)
{
    if (!havePython() || !TestSupport::haveTool("openssl"))
        GTEST_SKIP() << "python3 or openssl not installed";
    TempDir dir;
    DDR::FirmwareTargetGeneric target("enc", 0, 0x10000, 512);
    const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const unsigned char iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                  0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    // The same key and IV as the arrays above, written as hex for the reader script's command
    // line.
    const std::string args = "--key 2b7e151628aed2a6abf7158809cf4f3c --iv f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
    for (int format : {2, 3}) {
        SCOPED_TRACE(format);
        TuvaroFirmware writer(exampleModel());
        writer.setProperty("fileformat", &format);
        std::uint16_t flags = DDR::TFI_FLAG_ENCRYPTED | DDR::TFI_FLAG_ENCRYPT_CTR;
        writer.setProperty("flags", &flags);
        const std::vector<std::uint8_t> plain = serialize(writer, target);
        std::vector<std::uint8_t> image = plain;
        // Enciphers the serialized image in place with the key and IV, so the bytes must differ
        // from the plain copy.
        ASSERT_TRUE(DDR::applyTfiKeystream(image, key, iv));
        EXPECT_NE(image, plain);
        DDR::TFIHeaderInfo header;
        ASSERT_TRUE(DDR::readTfiHeader(image.data(), image.size(), header));
        // The header stays readable after enciphering, and the library reader reports it as
        // enciphered.
        EXPECT_TRUE(header.enciphered);

        const nlohmann::json j = pythonRead(dir, image, args);
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["headerCrcOk"], true);
        // After deciphering, the reader script sees the two flags set above, ENCRYPTED and
        // ENCRYPT_CTR, as 0x11, and the header CRC checks out again.
        EXPECT_EQ(j["flags"], 0x11);
        ASSERT_EQ(j["chunks"].size(), 5u);
        EXPECT_EQ(j["chunks"][3]["crcOk"], true);
        if (format == 3) {
            EXPECT_EQ(j["payloadSizeOk"], true);
            EXPECT_EQ(j["payloadChecksumOk"], true);
        }
    }
}

namespace
{

// One file-system chunk as the reader script reports it, kept as a value so that whole expected
// sequences can be compared.
struct ChunkLine {
    std::string id;
    std::string name;
    int data; // FAPD data bytes, -1 for the others
};

std::vector<ChunkLine> fsChunks(const nlohmann::json& j)
{
    std::vector<ChunkLine> out;
    // Erase and image chunks are skipped, so only file-system operations are compared; each must
    // be terminated, and each FAPD must have a length that checks.
    for (const auto& c : j["chunks"]) {
        if (c["id"] == "FLIE" || c["id"] == "FLII")
            continue;
        EXPECT_EQ(c["terminated"], true);
        if (c["id"] == "FAPD") {
            EXPECT_EQ(c["lengthOk"], true);
        }
        out.push_back({c["id"], c["name"], c["id"] == "FAPD" ? c["dataLength"].get<int>() : -1});
    }
    return out;
}

// Makes EXPECT_EQ on vectors and std::find work on ChunkLine; the operator<< below prints
// mismatches.
bool operator==(const ChunkLine& a, const ChunkLine& b)
{
    return a.id == b.id && a.name == b.name && a.data == b.data;
}

std::ostream& operator<<(std::ostream& os, const ChunkLine& c)
{
    return os << c.id << " " << c.name << " " << c.data;
}

} // namespace

TEST(TfiFileSystem, ExampleDirectoryGivesBothChunkSequences)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const std::filesystem::path tree = dir.path() / "tree";
    std::filesystem::create_directories(tree / "logs");
    writeFile((tree / "a.txt").string(), pattern(10, 1));
    writeFile((tree / "logs" / "x.bin").string(), pattern(600, 2));
    // Entries come in the host's listing order.
    bool fileFirst = std::filesystem::directory_iterator(tree)->path().filename() == "a.txt";
    DDR::FirmwareTargetGeneric target("fs", 0, 0x10000, 512);

    // TFI3 first removes the "0:/logs/" directory with a single FDLT, then appends data. The
    // directory gets an empty FAPD, and the 600-byte file is split into 512 and 88 bytes.
    std::vector<ChunkLine> v3 = {{"FDLT", "0:/logs/", -1}};
    std::vector<ChunkLine> fileV3 = {{"FAPD", "0:/a.txt", 10}};
    std::vector<ChunkLine> logsV3 = {
        {"FAPD", "0:/logs/", 0}, {"FAPD", "0:/logs/x.bin", 512}, {"FAPD", "0:/logs/x.bin", 88}};
    // The a.txt part and the logs part follow the host's listing order, so the expected sequence
    // is built in that order.
    for (auto& part : fileFirst ? std::vector{fileV3, logsV3} : std::vector{logsV3, fileV3})
        v3.insert(v3.end(), part.begin(), part.end());
    std::vector<ChunkLine> v1;
    // TFI1 and TFI2 delete each file before writing it and create the directory with DCRT, giving
    // its name without a trailing slash.
    std::vector<ChunkLine> fileV1 = {{"FDLT", "0:/a.txt", -1}, {"FAPD", "0:/a.txt", 10}};
    std::vector<ChunkLine> logsV1 = {{"DCRT", "0:/logs", -1},
                                     {"FDLT", "0:/logs/x.bin", -1},
                                     {"FAPD", "0:/logs/x.bin", 512},
                                     {"FAPD", "0:/logs/x.bin", 88}};
    for (auto& part : fileFirst ? std::vector{fileV1, logsV1} : std::vector{logsV1, fileV1})
        v1.insert(v1.end(), part.begin(), part.end());

    // Formats 1 and 2 share the same expected sequence; only format 3 differs.
    for (int format : {1, 2, 3}) {
        SCOPED_TRACE(format);
        TuvaroFirmware writer;
        if (format != 1)
            writer.setProperty("fileformat", &format);
        writer.appendFileSystem(tree.string());
        const auto image = serialize(writer, target);
        ASSERT_FALSE(image.empty());
        const nlohmann::json j = pythonRead(dir, image);
        EXPECT_EQ(fsChunks(j), format == 3 ? v3 : v1);
        // The second serialization gives the same bytes.
        EXPECT_EQ(serialize(writer, target), image);
    }

    // An empty directory adds nothing; a missing one raises the file-system error.
    std::filesystem::create_directories(dir.path() / "empty");
    TuvaroFirmware writer;
    writer.appendFileSystem((dir.path() / "empty").string());
    // An empty directory leaves only the 32-byte header.
    EXPECT_EQ(serialize(writer, target).size(), 32u);
    writer.appendFileSystem((dir.path() / "missing").string());
    unsigned char* data = nullptr;
    unsigned int size = 0;
    // The missing directory is read only when the image is serialized, so appending it succeeds
    // and the error appears here as an exception.
    EXPECT_THROW(writer.serialize(target, &data, &size), std::filesystem::filesystem_error);
}

TEST(TfiFileSystem, SymlinksSkippedLargeFilesRefusedNamesKept)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    const std::filesystem::path tree = dir.path() / "tree", outside = dir.path() / "outside";
    std::filesystem::create_directories(tree / "top" / "deep");
    std::filesystem::create_directories(outside);
    writeFile((outside / "secret.txt").string(), std::string("do not ship"));
    writeFile((tree / "top" / "deep" / "f513").string(), pattern(513, 3));
    // TFI3 turns the backslash into a path separator ("0:/back/slash"), while TFI2 keeps it in the
    // name.
    writeFile((tree / "back\\slash").string(), pattern(1, 4));
    // A zero-length file gets no chunk in TFI3, but TFI2 still deletes it with FDLT.
    writeFile((tree / "empty").string(), std::string());
    std::filesystem::create_symlink(outside, tree / "linkdir");
    // Links to a directory and to a file lying outside the tree; no chunk may name either the link
    // or its target.
    std::filesystem::create_symlink(outside / "secret.txt", tree / "linkfile");
    DDR::FirmwareTargetGeneric target("fs", 0, 0x10000, 512);

    for (int format : {2, 3}) {
        TuvaroFirmware writer;
        writer.setProperty("fileformat", &format);
        writer.appendFileSystem(tree.string());
        const nlohmann::json j = pythonRead(dir, serialize(writer, target));
        const auto chunks = fsChunks(j);
        int removals = 0, f513 = 0;
        for (const auto& c : chunks) {
            EXPECT_EQ(c.name.find("secret"), std::string::npos);
            EXPECT_EQ(c.name.find("link"), std::string::npos);
            if (c.id == "FDLT" && format == 3)
                ++removals;
            if (c.name.find("f513") != std::string::npos && c.data > 0)
                f513 += c.data * 1000 + 1;
        }
        EXPECT_EQ(f513, 512 * 1000 + 1 + 1 * 1000 + 1); // chunks of 512 and 1
        if (format == 3) {
            EXPECT_EQ(removals, 1); // only "0:/top/"
            EXPECT_NE(std::find(chunks.begin(), chunks.end(), ChunkLine{"FAPD", "0:/back/slash", 1}),
                      chunks.end());
            EXPECT_EQ(std::count_if(chunks.begin(), chunks.end(),
                                    [](const ChunkLine& c) { return c.name == "0:/empty"; }),
                      0);
        } else {
            EXPECT_NE(std::find(chunks.begin(), chunks.end(), ChunkLine{"FAPD", "0:/back\\slash", 1}),
                      chunks.end());
            EXPECT_NE(std::find(chunks.begin(), chunks.end(), ChunkLine{"FDLT", "0:/empty", -1}),
                      chunks.end());
            EXPECT_NE(std::find(chunks.begin(), chunks.end(), ChunkLine{"DCRT", "0:/top/deep", -1}),
                      chunks.end());
        }
    }

    // A file of 4 GiB (sparse) cannot be described by 32-bit lengths: the image is refused.
    std::filesystem::create_directories(dir.path() / "big");
    const std::string big = (dir.path() / "big" / "huge.bin").string();
    std::ofstream(big).close();
    // Resizing an empty file to 4 GiB does not need the space on disk.
    std::filesystem::resize_file(big, 1ULL << 32);
    TuvaroFirmware writer;
    writer.appendFileSystem((dir.path() / "big").string());
    unsigned char* data = nullptr;
    unsigned int size = 0;
    EXPECT_FALSE(writer.serialize(target, &data, &size));
    // A refused image returns false and leaves the output pointer null, so nothing has to be
    // freed.
    EXPECT_EQ(data, nullptr);
}

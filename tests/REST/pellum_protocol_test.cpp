// The proxy's wire side without a network: server table and settings, code folding, request
// bodies (checked by Python's json reader and by gzip/base64), answer readers, and the binary
// area files (checked with cmp).
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "REST/PellumProtocol.h"
#include "REST/ServiceType.h"
#include "SettingsTestSupport.h"
#include "tests/TestSupport.h"

namespace
{

namespace fs = std::filesystem;
using namespace Vivoda::Pellum;
using zibtest::info;

// ZIB_SOURCE_DIR is a compile-time string; fixtures are read from tests/data/pellum under it.
std::string fixture(const std::string& name)
{
    return std::string(ZIB_SOURCE_DIR) + "/tests/data/pellum/" + name;
}

// Base64 of the gzip of a file, made by the system's tools.
std::string toolGzipBase64(const std::string& file)
{
    // The shell reports the exit status of the last command in the pipe (base64). A nonzero status
    // gives an empty string, which callers assert against. -w0 keeps the base64 on one line.
    int status = 0;
    std::string out = TestSupport::runCommand("gzip -6 -c '" + file + "' | base64 -w0", &status);
    return status == 0 ? out : std::string();
}

TEST(PellumServerTable, EntriesByTypeAndSettings)
{
    TestSupport::LogCapture log;
    // An empty reader removes any setting override, so the fixed table applies and the second
    // argument is ignored.
    Qovelo::setServerSettingReader({});
    const std::map<Qovelo::ServiceType, std::string> expected{
        {Qovelo::nightly, "http://pellum.dev.qovelo.invalid/pellum-nightly"},
        {Qovelo::testing, "http://pellum.dev.qovelo.invalid/pellum-testing"},
        {Qovelo::production, "https://pellum.qovelo.invalid/pellum-prod"},
        {Qovelo::preprod, "https://pellum-preprod.qovelo.invalid/pellum-prod"},
        {Qovelo::localhost, "http://127.0.0.1:1417"},
        {Qovelo::exttest, "http://pellum.dev.qovelo.invalid/pellum-exttest"},
        {Qovelo::dev, "http://pellum.dev.qovelo.invalid/pellum-dev"},
        {Qovelo::cloudconnectivity, ""},
        {Qovelo::fieldtest, "http://pellum.dev.qovelo.invalid/pellum-fieldtest"},
        {static_cast<Qovelo::ServiceType>(11), ""},
        {static_cast<Qovelo::ServiceType>(-1), ""},
    };
    for (const auto& [type, url] : expected)
        EXPECT_EQ(proxyServerUrl(type, "ignored"), url) << static_cast<int>(type);
    // None of these lookups, including those that give an empty address, may log an error.
    EXPECT_FALSE(log.contains("ERROR"));

    // partner has no address: the call returns the "INVALID URL" marker and logs exactly once.
    EXPECT_EQ(proxyServerUrl(Qovelo::partner, "x"), "INVALID URL");
    EXPECT_EQ(log.count("PellumService::getServerUrl: undefined Pellum server address"), 1u);
    // unknown returns the address passed in as it stands, even when empty.
    EXPECT_EQ(proxyServerUrl(Qovelo::unknown, "https://p.example/base"), "https://p.example/base");
    EXPECT_EQ(proxyServerUrl(Qovelo::unknown, ""), "");

    // The override reader gives an address for production, an empty string for dev, and nothing
    // for any other key.
    Qovelo::setServerSettingReader([](const std::string& key) -> std::optional<std::string> {
        if (key == "WebService.proxy.production")
            return std::string("https://proxy.example/pellum-prod");
        if (key == "WebService.proxy.dev")
            return std::string();
        return std::nullopt;
    });
    EXPECT_EQ(proxyServerUrl(Qovelo::production, ""), "https://proxy.example/pellum-prod");
    // An empty setting value falls back to the table entry instead of giving an empty address.
    EXPECT_EQ(proxyServerUrl(Qovelo::dev, ""), "http://pellum.dev.qovelo.invalid/pellum-dev");
    // Resetting the reader keeps the override from reaching later tests.
    Qovelo::setServerSettingReader({});
}

TEST(PellumCodes, Translation)
{
    // 409 folds to 200. The listed client, gateway and unavailable codes pass through, and
    // anything else (500, 0, 201, 1) becomes 417.
    const std::map<int, int> table{{200, 200}, {409, 200}, {202, 202}, {400, 400}, {401, 401}, {403, 403},
                                   {404, 404}, {408, 408}, {501, 501}, {502, 502}, {503, 503}, {504, 504},
                                   {500, 417}, {0, 417},   {417, 417}, {201, 417}, {1, 417}};
    for (const auto& [in, out] : table)
        EXPECT_EQ(translateProxyCode(in), out) << in;
}

TEST(PellumBodies, SettingsAndPoisAreValidJsonWithOnlyWhatTheTreeHas)
{
    const auto device = info(R"(device { serial S1 model M } tml { DeviceSettings { Units { Speed kmh } }
                                WayPoints { WayPoint { Name a } } })");
    // The settings body copies only device and tml.DeviceSettings, and the POI body only device
    // and tml.WayPoints. The byte-exact comparison also pins key order.
    EXPECT_EQ(settingsRequestBody(device).value(),
              R"({"device":{"serial":"S1","model":"M"},"tml":{"DeviceSettings":{"Units":{"Speed":"kmh"}}}})");
    EXPECT_EQ(poisRequestBody(device).value(),
              R"({"device":{"serial":"S1","model":"M"},"tml":{"WayPoints":{"WayPoint":{"Name":"a"}}}})");
    const auto bare = info("other x");
    EXPECT_EQ(settingsRequestBody(bare).value(), "{}");
    // Without a source node, the settings body is "{}", but the POI body still carries
    // tml.WayPoints, as an empty string.
    EXPECT_EQ(poisRequestBody(bare).value(), R"({"tml":{"WayPoints":""}})");

    // A node with a value and children has no JSON form.
    auto bad = info("device { serial S1 }");
    // These puts give the node both a value and children, so the body functions return an empty
    // optional.
    bad.put("tml.DeviceSettings", "v");
    bad.put("tml.DeviceSettings.x", "y");
    bad.put("tml.WayPoints", "v");
    bad.put("tml.WayPoints.x", "y");
    EXPECT_FALSE(settingsRequestBody(bad));
    EXPECT_FALSE(poisRequestBody(bad));
}

TEST(PellumBodies, TextSurvivesAPoiRoundTrip)
{
    // The names cover multi-byte UTF-8, a double quote, a control character, a backslash and a
    // slash, each of which the encoder must escape or pass through.
    const std::vector<std::string> names{"Caf\xC3\xA9", "\xE4\xB8\xAD", "say \"hi\"",
                                         std::string("bell\x07") + "x", "a\\b/c"};
    boost::property_tree::ptree device;
    device.put("device.serial", "S1");
    for (const auto& name : names)
        device.add("tml.WayPoints.WayPoint.Name", name);
    const std::string body = poisRequestBody(device).value();
    // pythonJson returns "<error>" when Python's json reader rejects the text.
    ASSERT_NE(TestSupport::pythonJson(body), "<error>") << body;
    // The proxy hands the list back as it got it; the reader gives the same bytes.
    boost::property_tree::ptree back;
    // Reading the request body back as if it were an answer must rebuild the same WayPoints
    // subtree, byte for byte.
    ASSERT_TRUE(applyPoisAnswer(back, body));
    EXPECT_EQ(back.get_child("tml.WayPoints"), device.get_child("tml.WayPoints"));

    // Escapes in answers become UTF-8, a quote stays inside its string.
    boost::property_tree::ptree tree;
    ASSERT_TRUE(applyPoisAnswer(
        tree, R"({"tml":{"WayPoints":{"WayPoint":[{"Name":"\u00E9"},{"Name":"\u4E2D"},{"Name":"a\u0022b"},)"
              R"({"Name":"\ud83d\ude00"}]}}})"));
    std::vector<std::string> got;
    for (const auto& p : tree.get_child("tml.WayPoints.WayPoint"))
        got.push_back(p.second.get<std::string>("Name"));
    EXPECT_EQ(got, (std::vector<std::string>{"\xC3\xA9", "\xE4\xB8\xAD", "a\"b", "\xF0\x9F\x98\x80"}));
    // Re-encoding the decoded names must still give JSON that Python accepts.
    const std::string again = poisRequestBody(tree).value();
    EXPECT_NE(TestSupport::pythonJson(again), "<error>") << again;
}

TEST(PellumAnswers, SettingsAnswerTakesOnlyWhatItHolds)
{
    const auto original = info("device { serial S1 } tml { DeviceSettings { a 1 } WayPoints x }");
    struct Case {
        const char* answer;
        bool ok;
        const char* after;
    };
    // Keys present in an answer replace their subtree whole: DeviceSettings {a 1} becomes {b 2},
    // and untouched keys such as WayPoints stay. Non-object, truncated and empty answers fail.
    const Case cases[] = {
        {"{}", true, "device { serial S1 } tml { DeviceSettings { a 1 } WayPoints x }"},
        {R"({"device":{"serial":"S2"}})", true,
         "device { serial S2 } tml { DeviceSettings { a 1 } WayPoints x }"},
        {R"({"tml":{"DeviceSettings":{"b":"2"}}})", true,
         "device { serial S1 } tml { DeviceSettings { b 2 } WayPoints x }"},
        {"not json", false, nullptr},
        {"[1,2]", false, nullptr},
        {R"({"device":)", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        auto device = original;
        EXPECT_EQ(applySettingsAnswer(device, c.answer), c.ok) << c.answer;
        // On failure the tree must equal the original, so nothing is half-applied.
        EXPECT_EQ(device, c.after ? info(c.after) : original) << c.answer;
    }
}

TEST(PellumBodies, FirmwareRequestsAreByteExact)
{
    EXPECT_EQ(firmwareVersionRequest("ZX9", "B"),
              R"({"service":"version","device":{"model":"ZX9","version":{"hardware":"B"}}})");
    // Slashes in the uri are written as "\/"; the byte-exact strings pin both escaping and key
    // order.
    EXPECT_EQ(firmwareUriRequest("info", "/fw/a.b/c"), R"({"service":"info","uri":"\/fw\/a.b\/c"})");
    EXPECT_EQ(firmwareUriRequest("image", "u"), R"({"service":"image","uri":"u"})");
    // An empty object is enough for parseFirmwareAnswer; text that is not JSON is refused.
    EXPECT_TRUE(parseFirmwareAnswer("{}"));
    EXPECT_FALSE(parseFirmwareAnswer("<html>"));
}

TEST(PellumMoves, JsonDocumentDecodesWithTheSystemTools)
{
    TestSupport::TempDir dir;
    // (i * 7919) % 251 yields varying byte values from 0 to 250, enough data for many encoded
    // lines.
    std::vector<std::uint8_t> bytes(70000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7919) % 251);
    const std::string text = gzipBase64Lines(bytes);
    // 72 characters a line, every line ended.
    std::size_t start = 0;
    // The loop asserts that every line ends in '\n', that no line exceeds 72 characters, and that
    // each line but the last is exactly 72.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 72u);
        // end + 1 < text.size() means another line follows, so this line must be full.
        if (end + 1 < text.size()) {
            EXPECT_EQ(end - start, 72u);
        }
        start = end + 1;
    }
    const std::string doc = moveUploadJson("ZX9", "2.0.1", "B", bytes);
    std::ofstream(dir.file("doc.json"), std::ios::binary) << doc;
    TestSupport::writeFileBytes(dir.file("raw"), bytes);
    // The files are written before the check, and the test skips if the tools are missing.
    if (!TestSupport::haveTool("python3") || !TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "python3 and cmp are needed";
    int status = 0;
    // Python checks the key order under Data (device, then move, with bin before len) and that len
    // is the string "70000". It then prints bin, which is base64-decoded and gunzipped into back
    // for cmp.
    TestSupport::runCommand(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))[\"Data\"]; "
        "assert list(d)==[\"device\",\"move\"]; "
        "assert d[\"device\"]=={\"model\":\"ZX9\",\"version\":{\"software\":\"2.0.1\",\"hardware\":\"B\"}}; "
        "assert list(d[\"move\"])==[\"bin\",\"len\"] and d[\"move\"][\"len\"]==\"70000\"; "
        "sys.stdout.write(d[\"move\"][\"bin\"])' " +
            dir.file("doc.json") + " | base64 -d | gunzip > " + dir.file("back"),
        &status);
    EXPECT_EQ(status, 0);
    // cmp -s exits with 0 only when the two files are identical.
    EXPECT_EQ(std::system(("cmp -s " + dir.file("raw") + " " + dir.file("back")).c_str()), 0);
}

TEST(PellumMoves, BinaryQueryEncodesValues)
{
    // An empty software version drops the swversion key, while empty model and serial keys stay.
    // '&', '=', space and '#' are percent-encoded.
    EXPECT_EQ(movesBinaryQuery("ZX9", "S1", "2.0"), "model=ZX9&serial=S1&swversion=2.0");
    EXPECT_EQ(movesBinaryQuery("", "", ""), "model=&serial=");
    EXPECT_EQ(movesBinaryQuery("a&b=c", "1 2", "x#y"), "model=a%26b%3Dc&serial=1%202&swversion=x%23y");
}

TEST(PellumMoves, AcceptedAndStatusAnswers)
{
    const auto a = parseAccepted(R"({"URL":"http://127.0.0.1:9/p/1","ETC":5})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->url, "http://127.0.0.1:9/p/1");
    EXPECT_EQ(a->etc, 5);
    // Rejected: a missing URL or ETC, an empty URL, a non-string URL, a string or fractional ETC,
    // and any answer that is not an object.
    for (const char* bad :
         {R"({"URL":"u"})", R"({"ETC":5})", R"({"URL":"","ETC":5})", R"({"URL":"u","ETC":"x"})",
          R"({"URL":{"a":"b"},"ETC":1})", R"({"URL":"u","ETC":1.5})", "[]", "", "garbage"})
        EXPECT_FALSE(parseAccepted(bad)) << bad;
    // The status may be a number or a numeric string. 99 and 600 are refused, as is a number too
    // large for an integer.
    EXPECT_EQ(parseStatus(R"({"QV_HTTP_Status":201})").value(), 201);
    EXPECT_EQ(parseStatus(R"({"QV_HTTP_Status":"409"})").value(), 409);
    for (const char* bad :
         {"{}", R"({"QV_HTTP_Status":"x"})", R"({"QV_HTTP_Status":99})", R"({"QV_HTTP_Status":600})",
          R"({"QV_HTTP_Status":99999999999999999999})", "nope"})
        EXPECT_FALSE(parseStatus(bad)) << bad;
}

TEST(PellumMoves, MoveFilesStayInTheDataDirectory)
{
    TestSupport::TempDir dir;
    const fs::path root = dir.path();
    // A relative name is joined to the root, and an absolute path already inside the root is
    // accepted as it is.
    EXPECT_EQ(confinedMoveFile(root, "a.bin").value(), root / "a.bin");
    EXPECT_EQ(confinedMoveFile(root, (root / "sub/a.bin").string()).value(), root / "sub/a.bin");
    // The three-argument constructor keeps the embedded NUL, which the const char* form would cut
    // off. Each of these names must be refused.
    for (const std::string& bad : std::vector<std::string>{"../x", "/etc/passwd", (root / "../x").string(),
                                                           std::string("a\0b", 3), ""})
        EXPECT_FALSE(confinedMoveFile(root, bad)) << bad;
}

TEST(PellumAreas, StoredFilesEqualTheFixtures)
{
    if (!TestSupport::haveTool("gzip") || !TestSupport::haveTool("base64") || !TestSupport::haveTool("cmp"))
        GTEST_SKIP() << "gzip, base64 and cmp are needed";
    TestSupport::TempDir dir;
    for (const char* name : {"apps.bin", "face.bin"}) {
        // The fixture is compressed by the system tools, stored by storeBinaryData, and compared
        // byte for byte with the original.
        const std::string content = toolGzipBase64(fixture(name));
        ASSERT_FALSE(content.empty());
        ASSERT_TRUE(storeBinaryData(dir.file(name), content));
        EXPECT_EQ(std::system(("cmp -s " + fixture(name) + " " + dir.file(name)).c_str()), 0) << name;
    }
}

TEST(PellumAreas, BadContentLeavesNoFile)
{
    TestSupport::LogCapture log;
    TestSupport::TempDir dir;
    // One zero byte past kMaxAreaBytes compresses small, but the test expects refusal even with a
    // cap four times kMaxAreaBytes.
    std::vector<std::uint8_t> zeros(kMaxAreaBytes + 1);
    const std::string bomb = gzipBase64Lines(zeros);
    std::vector<std::uint8_t> small(3000, 7);
    // 3000 bytes of 7 give a valid document used for the cap, truncation and trailing-data cases.
    const std::string fits = gzipBase64Lines(small);
    struct Case {
        const char* what;
        std::string content;
        std::uint64_t cap;
    };
    const std::vector<Case> cases{
        {"empty", "", kMaxAreaBytes},
        {"not gzip", "aGVsbG8gd29ybGQ=", kMaxAreaBytes},
        {"bomb", bomb, kMaxAreaBytes * 4},
        {"larger than the area", fits, 2999},
        {"truncated", fits.substr(0, fits.size() / 2), kMaxAreaBytes},
        {"trailing data", fits + fits, kMaxAreaBytes},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("area.bin");
        // A three-byte file exists before each call; every failure must remove it rather than
        // leave the old or partial content.
        TestSupport::writeFileBytes(path, {1, 2, 3});
        EXPECT_FALSE(storeBinaryData(path, c.content, c.cap)) << c.what;
        EXPECT_FALSE(fs::exists(path)) << c.what;
    }
    EXPECT_TRUE(log.contains("PellumService: failed with std::exception: content larger than the area"));
    // A cap of exactly 3000 accepts 3000 bytes, so the cap is inclusive; the bytes read back must
    // match.
    EXPECT_TRUE(storeBinaryData(dir.file("fits.bin"), fits, 3000));
    EXPECT_EQ(TestSupport::readFileBytes(dir.file("fits.bin")), small);
    // Only fits.bin remains: area.bin was removed after each failure, and no other files were left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PellumAreas, RequestDocument)
{
    // Children of BinaryDataAreas under any key name become entries. A missing Checksum or Size
    // gives "" or 0, and "0x20" is read as Address 0.
    const auto device = info(R"(device { model ZX9 version { software 2.0 hardware "B\"" } }
        tml { BinaryDataAreas { Area { Name Apps Checksum c1 Address 512 Size 4096 }
                                Other { Name "x" Address 0x20 } } })");
    // Output keys come in alphabetical order (Address, Checksum, Name, Size; hardware before
    // software), and the quote in the hardware value is escaped.
    EXPECT_EQ(createBinaryAreaRequest(device),
              R"({"Data":{"BinaryDataArea":[{"Address":512,"Checksum":"c1","Name":"Apps","Size":4096},)"
              R"({"Address":0,"Checksum":"","Name":"x","Size":0}],)"
              R"("device":{"model":"ZX9","version":{"hardware":"B\"","software":"2.0"}}}})");
    // A missing device.version throws ptree_bad_path instead of taking a default.
    EXPECT_THROW(createBinaryAreaRequest(info("device { model x }")), boost::property_tree::ptree_bad_path);
}

TEST(PellumAreas, AnswerHandling)
{
    if (!TestSupport::haveTool("gzip") || !TestSupport::haveTool("base64"))
        GTEST_SKIP() << "gzip and base64 are needed";
    TestSupport::LogCapture log;
    TestSupport::TempDir dir;
    const std::string apps = toolGzipBase64(fixture("apps.bin"));
    const std::string face = toolGzipBase64(fixture("face.bin"));
    auto device = info(R"(tml { DeviceSettings { Rules { Id old } }
        BinaryDataAreas { A { Name Apps Checksum c1 Address 512 Size 4096 }
                          B { Name Apps Checksum c2 Address 1024 Size 8000 }
                          C { Name "../x" Address 7 Size 8000 }
                          D { Name none Address 9 } E { Checksum e } } })");
    // Answer entries match areas by loc against Address, as a number or a string. m1 (512) fills A
    // and carries udids, m2 (1024) fills B, m3 (7) fills C, and m4 has no loc and matches nothing.
    const std::string answer = R"({"m1":{"loc":512,"Checksum":"S1","bin":")" + apps +
                               R"(","udids":["r1","r2"]},"m2":{"loc":"1024","Checksum":"S2","bin":")" + face +
                               R"("},"m3":{"loc":"7","Checksum":"S3","bin":")" + apps +
                               R"("},"m4":{"Checksum":"S4"}})";
    ASSERT_EQ(handleBinaryAreaResponse(device, answer, dir.path()), AreaAnswer::Stored);
    const auto& areas = device.get_child("tml.BinaryDataAreas");
    EXPECT_EQ(areas.get<std::string>("A.PathToFile"), (dir.path() / "Apps.bin").string());
    EXPECT_EQ(areas.get<std::string>("A.ChecksumServer"), "S1");
    EXPECT_EQ(areas.get<std::string>("A.ChecksumDevice"), "c1");
    // B shares the name Apps with A, so its file gets the address as a suffix instead of
    // overwriting Apps.bin.
    EXPECT_EQ(areas.get<std::string>("B.PathToFile"), (dir.path() / "Apps_1024.bin").string());
    const fs::path c = areas.get<std::string>("C.PathToFile");
    // The "../x" name still yields a file directly inside the target directory.
    EXPECT_EQ(c.parent_path(), dir.path());
    // D has no matching answer entry, so its PathToFile is empty. E still gets ChecksumDevice from
    // its own Checksum.
    EXPECT_EQ(areas.get<std::string>("D.PathToFile"), "");
    EXPECT_EQ(areas.get<std::string>("E.ChecksumDevice"), "e");
    EXPECT_EQ(TestSupport::readFileBytes(areas.get<std::string>("A.PathToFile")),
              TestSupport::readFileBytes(fixture("apps.bin")));
    EXPECT_EQ(TestSupport::readFileBytes(areas.get<std::string>("B.PathToFile")),
              TestSupport::readFileBytes(fixture("face.bin")));
    // The udids of the Apps answer replace the old rules with one Id each.
    EXPECT_EQ(zibtest::values(device.get_child("tml.DeviceSettings.Rules"), "Id"),
              (std::vector<std::string>{"r1", "r2"}));
    // Three files exist, for A, B and C.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

    // "Apps" without "udids" keeps the rules; an empty list clears them.
    auto kept =
        info("tml { DeviceSettings { Rules { Id old } } BinaryDataAreas { A { Name Apps Address 1 } } }");
    // Without udids the old rules stay; the empty list in the next answer clears them.
    const std::string noUdids = R"({"m":{"loc":"1","bin":")" + apps + R"("}})";
    ASSERT_EQ(handleBinaryAreaResponse(kept, noUdids, dir.path()), AreaAnswer::Stored);
    EXPECT_EQ(zibtest::values(kept.get_child("tml.DeviceSettings.Rules"), "Id"),
              (std::vector<std::string>{"old"}));
    const std::string emptyUdids = R"({"m":{"loc":"1","bin":")" + apps + R"(","udids":[]}})";
    ASSERT_EQ(handleBinaryAreaResponse(kept, emptyUdids, dir.path()), AreaAnswer::Stored);
    EXPECT_TRUE(kept.get_child("tml.DeviceSettings.Rules").empty());

    // A failed area keeps an empty PathToFile; later areas are not touched.
    auto failing = info("tml { BinaryDataAreas { A { Name f Address 1 } B { Name g Address 2 } } }");
    // The first area's bin is not gzip, so the call returns Failed and leaves A with an empty
    // PathToFile. B, which comes later, gets no PathToFile at all.
    EXPECT_EQ(handleBinaryAreaResponse(failing, R"({"a":{"loc":"1","bin":"bm90IGd6aXA="},"b":{"loc":"2"}})",
                                       dir.path()),
              AreaAnswer::Failed);
    EXPECT_EQ(failing.get<std::string>("tml.BinaryDataAreas.A.PathToFile"), "");
    EXPECT_FALSE(failing.get_optional<std::string>("tml.BinaryDataAreas.B.PathToFile"));
    EXPECT_TRUE(log.contains("PellumService::handleBinaryAreaResponse: failed to write file: "));

    // A truncated object counts as NotObject, just as arrays, numbers and empty text do.
    for (const char* notObject : {"[]", "3", "", "{"})
        EXPECT_EQ(handleBinaryAreaResponse(failing, notObject, dir.path()), AreaAnswer::NotObject)
            << notObject;
    auto noAreas = info("device { serial x }");
    // A tree with no BinaryDataAreas fails even when the answer is an empty object.
    EXPECT_EQ(handleBinaryAreaResponse(noAreas, "{}", dir.path()), AreaAnswer::Failed);
}

} // namespace

// The message conversion and descriptor commands: files converted between TBEM, TML and JSON,
// checked by reading the results back and by Python and xmllint; descriptor reads and path
// queries against the NSP simulator.
#include "zib/DescriptorCommands.h"
#include "zib/MessageConversion.h"

#include "tests/zib/ZibTestUtil.h"

#include "tests/Device/NspDeviceRig.h"
#include "tests/TestSupport.h"
#include "tests/libtbem/RoundTripFixture.h"

using namespace ZibTest;
namespace fs = std::filesystem;

namespace
{

// Descriptors of a timeline with one text per sample: samples more than seven days apart split
// the JSON form into two documents.
const tbemtest::DescriptorList kTimeline = {{1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utf8"}},
                                            {2, {"<PTH>Samples.Sample.Hr", "<FRM>uint8"}}};

// A TBEM message that carries only the given descriptors and no data chunks, the form the commands
// read as a descriptor file.
Bytes descriptorFile(const tbemtest::DescriptorList& list)
{
    return tbemtest::tbemMessage(list, {});
}

class ConversionTest : public FrontEndTest
{
  protected:
    ScratchDir dir;

    void SetUp() override
    {
        FrontEndTest::SetUp();
        // Clears the output and local file globals, so a path from an earlier test cannot redirect
        // this one.
        outputFile.clear();
        localFile.clear();
    }
    // Captures stdout around f and returns f's result, so each test can check both the return code
    // and the exact console text.
    template <class F> int run(F f, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int r = f();
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    // A run with the output option set, as the option table would set it.
    template <class F> int runTo(const std::string& output, F f, std::string& out)
    {
        // Sets the global output name, as the command line would, before running f.
        outputFile = output;
        return run(f, out);
    }
};

bool xmlValid(const fs::path& file)
{
    int status = -1;
    // xmllint --noout prints nothing for a well-formed file and exits 0. Any other status,
    // including -1 when the command cannot run, counts as invalid.
    TestSupport::runCommand("xmllint --noout '" + file.string() + "' 2>&1", &status);
    return status == 0;
}

TEST_F(ConversionTest, TbemToTmlAndBackIsByteIdentical)
{
    writeFile("desc.tbm", descriptorFile(tbemtest::roundTripDescriptors()));
    // A message as the encoder writes it (the codec's canonical chunk order).
    BTML::TmlParser canon(tbemtest::descriptorSet(tbemtest::roundTripDescriptors()));
    // More than 8 bytes means at least one chunk beyond the header (an 8-byte message is the
    // header alone, as UnmatchedTml shows).
    ASSERT_GT(canon.encode(tbemtest::tml(canon, tbemtest::roundTripMessage()), "", 0), 8u);
    const Bytes message(canon.getEncodedData(), canon.getEncodedData() + canon.getEncodedSize());
    writeFile("log.tbm", message);
    std::string out;
    // The first leg of the round trip: TBEM plus descriptors become TML in log.tml.
    ASSERT_EQ(runTo(
                  "log.tml", [] { return tbem2tml("desc.tbm", "log.tbm", "log.tml"); }, out),
              0)
        << out;
    EXPECT_TRUE(contains(out, "Converting TBEM to TML ...\nReading Descriptors from file: desc.tbm\n"
                              "Reading TBEM data from file: log.tbm\nWriting TML to file: log.tml\n"))
        << out;
    // The validity check runs only when xmllint is installed.
    if (TestSupport::haveTool("xmllint")) {
        EXPECT_TRUE(xmlValid("log.tml"));
    }

    ASSERT_EQ(runTo(
                  "back.tbm", [] { return tml2tbem("desc.tbm", "log.tml", "back.tbm"); }, out),
              0)
        << out;
    EXPECT_TRUE(contains(out, "Encoded msg size: " + std::to_string(message.size()) + "\n")) << out;
    EXPECT_TRUE(contains(out, "Writing TBEM data to file back.tbm\n")) << out;
    const Bytes tml = readFile("log.tml");
    // Byte-identical only because the source came from the encoder itself. On failure the TML is
    // printed to help find the difference.
    EXPECT_EQ(readFile("back.tbm"), message) << std::string(tml.begin(), tml.end());
}

// The descriptors may come inside the data file; the top element "tml" gets the namespaces.
TEST_F(ConversionTest, TmlTopElementGetsNamespacesAndConsoleOutputIgnoresQuiet)
{
    // The descriptor path starts at "tml", so the top element is tml. The text "a<b" checks
    // escaping, and the descriptors travel inside this message.
    const Bytes message =
        tbemtest::tbemMessage({{1, {"<PTH>tml.Header.Name", "<FRM>utf8"}}}, {{1, tbemtest::text("a<b")}});
    writeFile("log.tbm", message);
    quiet = 1;
    std::string out;
    // An empty descriptor name takes the descriptors from the data file, and an empty output name
    // sends the TML to the console.
    ASSERT_EQ(run([] { return tbem2tml("", "log.tbm", ""); }, out), 0) << out;
    EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "<tml xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\""))
        << out;
    EXPECT_TRUE(contains(out, "<Name>a&lt;b</Name>")) << out;
    // Quiet suppresses only the progress text, not the converted document on the console.
    EXPECT_FALSE(contains(out, "Converting")) << out;
}

TEST_F(ConversionTest, InputFailuresAreReportedWithTheirResults)
{
    writeFile("empty.tbm", {});
    writeFile("desc.tbm", descriptorFile(kTimeline));
    // A descriptor chunk of size 0, and a message that is not TBEM at all.
    writeFile("broken.tbm", Bytes{'T', 'B', 'E', 'M', '0', '1', '0', '2', 0, 0});
    writeFile("alien.tbm", Bytes{'X', 'B', 'E', 'M', '0', '1', '0', '2', 1, 1, 7});
    writeText("in.tml", "<Samples><Sample><Hr>1</Hr></Sample></Samples>");
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        const char* message;
    };
    // Each case gives the call, its expected result and a message fragment. Undecodable data
    // returns 1, while the other input failures return -1.
    const std::vector<Case> cases = {
        {"no descriptors for tml2tbem", [] { return tml2tbem("", "in.tml", "o.tbm"); }, -1,
         "No descriptor file..\n"},
        {"no descriptors for json2tbem", [] { return json2tbem("", "in.json", "o.tbm"); }, -1,
         "No descriptor file..\n"},
        {"missing descriptor file", [] { return tbem2tml("missing.tbm", "x.tbm", ""); }, -1,
         "Failed to read from file..\n"},
        {"zero-byte descriptor file", [] { return tbem2json("empty.tbm", "x.tbm", "", false); }, -1,
         "Failed to read from file..\n"},
        {"undecodable descriptors", [] { return tml2tbem("broken.tbm", "in.tml", "o.tbm"); }, -1,
         "Failed to decode descriptors.\n"},
        {"zero-byte data file", [] { return tbem2tml("desc.tbm", "empty.tbm", ""); }, -1,
         "Failed to read from file..\n"},
        {"no data file", [] { return tbem2json("desc.tbm", "", "", true); }, -1, "No data file..\n"},
        {"undecodable data", [] { return tbem2tml("desc.tbm", "alien.tbm", ""); }, 1, "Failed to decode\n"},
        {"undecodable JSON data", [] { return tbem2json("desc.tbm", "alien.tbm", "", true); }, 1,
         "Failed to decode\n"},
        {"missing TML file", [] { return tml2tbem("desc.tbm", "none.tml", "o.tbm"); }, -1,
         "File none.tml not found.\n"},
        {"missing JSON file", [] { return json2tbem("desc.tbm", "none.json", "o.tbm"); }, -1,
         "File none.json not found.\n"},
        {"malformed TML",
         [] { return (writeText("bad.tml", "<a><b></a>"), tml2tbem("desc.tbm", "bad.tml", "o.tbm")); }, -1,
         "Reading: bad.tml resulted: "},
        {"no output name", [] { return tml2tbem("desc.tbm", "in.tml", ""); }, -1,
         "Missing output filename\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        // Cleared per case, so one case's output name cannot affect the next.
        outputFile.clear();
        EXPECT_EQ(run(c.call, out), c.result) << c.name << "\n" << out;
        EXPECT_TRUE(contains(out, c.message)) << c.name << "\n" << out;
    }
    // No failing case leaves a partial output file.
    EXPECT_FALSE(fs::exists("o.tbm"));
}

TEST_F(ConversionTest, UnmatchedTmlEncodesTheHeaderAlone)
{
    writeFile("desc.tbm", descriptorFile(kTimeline));
    // No path in this TML matches a descriptor, so no chunk is produced.
    writeText("in.tml", "<Other><Thing>1</Thing></Other>");
    std::string out;
    ASSERT_EQ(runTo(
                  "o.tbm", [] { return tml2tbem("desc.tbm", "in.tml", "o.tbm"); }, out),
              0)
        << out;
    // The 8-byte result is the TBEM header alone.
    EXPECT_TRUE(contains(out, "Encoded msg size: 8\n")) << out;
    EXPECT_EQ(readFile("o.tbm").size(), 8u);
}

Bytes timelineMessage(const std::vector<std::string>& times)
{
    // Each time yields a text chunk with id 1 followed by a heart-rate chunk with id 2. The rate
    // starts at 60 and rises by one per sample. The message carries no descriptors, so callers
    // pass desc.tbm.
    std::vector<std::pair<std::uint16_t, Bytes>> chunks;
    std::uint8_t hr = 60;
    for (const auto& t : times) {
        chunks.push_back({1, tbemtest::text(t)});
        chunks.push_back({2, {hr++}});
    }
    return tbemtest::tbemMessage({}, chunks);
}

TEST_F(ConversionTest, SplitJsonGoesToNumberedFilesThatPythonReads)
{
    writeFile("desc.tbm", descriptorFile(kTimeline));
    // Jan 1 to Jan 3 is two days, but Jan 3 to Jan 12 is nine, more than seven. This gives two
    // documents: Jan 1 and Jan 3 in the first, Jan 12 in the second.
    writeFile("long.tbm", timelineMessage({"2020-01-01T00:00:00.000+00:00", "2020-01-03T00:00:00.000+00:00",
                                           "2020-01-12T00:00:00.000+00:00"}));
    writeFile("short.tbm", timelineMessage({"2020-01-01T00:00:00.000+00:00"}));
    fs::create_directory("out");
    std::string out;
    ASSERT_EQ(
        runTo(
            "out/out.json", [] { return tbem2json("desc.tbm", "long.tbm", "out/out.json", true); }, out),
        0)
        << out;
    // With two documents, "-1" and "-2" go before the extension, and the plain output name is not
    // written.
    EXPECT_TRUE(
        contains(out, "Writing JSON 1/2 to file: out/out-1.json\nWriting JSON 2/2 to file: out/out-2.json\n"))
        << out;
    EXPECT_FALSE(fs::exists("out/out.json"));
    for (const char* name : {"out/out-1.json", "out/out-2.json"}) {
        const Bytes b = readFile(name);
        const std::string text(b.begin(), b.end());
        const std::string parsed = TestSupport::pythonJson(text);
        EXPECT_NE(parsed, "<error>") << name << ": " << text;
        EXPECT_TRUE(contains(text, "\"Samples\"")) << text;
    }
    const Bytes second = readFile("out/out-2.json");
    // The sample after the gap opens the second document.
    EXPECT_TRUE(contains(std::string(second.begin(), second.end()), "2020-01-12"));

    // One document goes to the output name unchanged.
    ASSERT_EQ(runTo(
                  "one.json", [] { return tbem2json("desc.tbm", "short.tbm", "one.json", true); }, out),
              0)
        << out;
    // A single document keeps the output name unnumbered.
    EXPECT_TRUE(contains(out, "Writing JSON to file: one.json\n")) << out;
    EXPECT_TRUE(fs::exists("one.json"));
    EXPECT_FALSE(fs::exists("one-1.json"));

    // On the console each document follows its counter line and an empty line ends it.
    ASSERT_EQ(runTo(
                  "", [] { return tbem2json("desc.tbm", "long.tbm", "", true); }, out),
              0)
        << out;
    // The console form numbers each document, and an empty line separates the first from the next
    // counter.
    EXPECT_TRUE(contains(out, "JSON output: 1/2\n{")) << out;
    EXPECT_TRUE(contains(out, "}\n\nJSON output: 2/2\n{")) << out;
}

// A file that cannot be created fails the command instead of being reported as done.
TEST_F(ConversionTest, UncreatableJsonOutputFails)
{
    writeFile("desc.tbm", descriptorFile(kTimeline));
    writeFile("short.tbm", timelineMessage({"2020-01-01T00:00:00.000+00:00"}));
    // The split and unsplit paths both report the failure and return -1.
    for (bool split : {false, true}) {
        std::string out;
        EXPECT_EQ(runTo(
                      "nodir/o.json",
                      [split] { return tbem2json("desc.tbm", "short.tbm", "nodir/o.json", split); }, out),
                  -1)
            << out;
        EXPECT_TRUE(contains(out, "Writing JSON to file: nodir/o.json\n ...failed!\n")) << out;
    }
    std::string out;
    writeText("in.tml", "<Samples><Sample><Hr>1</Hr></Sample></Samples>");
    EXPECT_EQ(runTo(
                  "nodir/o.tbm", [] { return tml2tbem("desc.tbm", "in.tml", "nodir/o.tbm"); }, out),
              -1);
    // tml2tbem reports the unopenable output with its own message.
    EXPECT_TRUE(contains(out, "Error: failed to create output file\n")) << out;
}

TEST_F(ConversionTest, JsonToTbemDecodesToTheSameTree)
{
    writeFile("desc.tbm", descriptorFile(kTimeline));
    const Bytes message = timelineMessage({"2020-01-01T00:00:00.000+00:00", "2020-01-02T00:00:00.000+00:00"});
    writeFile("t.tbm", message);
    std::string out;
    ASSERT_EQ(runTo(
                  "t.json", [] { return tbem2json("desc.tbm", "t.tbm", "t.json", false); }, out),
              0)
        << out;
    ASSERT_EQ(runTo(
                  "back.tbm", [] { return json2tbem("desc.tbm", "t.json", "back.tbm"); }, out),
              0)
        << out;
    BTML::TmlParser a(tbemtest::descriptorSet(kTimeline)), b(tbemtest::descriptorSet(kTimeline));
    const Bytes back = readFile("back.tbm");
    // Both messages are decoded to TML, each with a fresh parser, and the TML text is compared,
    // not the raw bytes.
    EXPECT_EQ(tbemtest::tml(a, message), tbemtest::tml(b, back));
}

// ---- markup commands ----------------------------------------------------------------------

TEST_F(ConversionTest, StyledNames)
{
    // ".tml" matches without regard to case or surrounding spaces, and everything from it on is
    // replaced by "_styled.xml", so "x.tml.bak" becomes x_styled.xml. A name without ".tml" maps
    // to an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"log.tml", "log_styled.xml"},
        {"LOG.TML", "LOG_styled.xml"},
        {"a.b.tml", "a.b_styled.xml"},
        {"./logs/x.tml", "./logs/x_styled.xml"},
        {"x.tml.bak", "x_styled.xml"},
        {"x. TML ", "x_styled.xml"},
        {"notes.xml", ""},
        {"tmlfile", ""},
        {"..tml", "._styled.xml"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(styledFileName(in), want) << in;
}

TEST_F(ConversionTest, StylesheetIsInsertedBeforeABareTmlTag)
{
    // The file has a bare "  <tml>  " line, padded with spaces, and a later "<tml x=...>" line
    // with an attribute.
    writeText("log.tml", "<?xml version=\"1.0\"?>\n  <tml>  \n<a/>\n<tml x=\"1\">\n</tml>\n");
    std::string out;
    ASSERT_EQ(run([] { return add_stylesheet_to_tml("log.tml", "style.xsl"); }, out), 0) << out;
    EXPECT_EQ(out, "Wrote to log_styled.xml\n");
    const Bytes b = readFile("log_styled.xml");
    // The stylesheet instruction goes just before the bare tml line, the tag with attributes is
    // left alone, and the output ends with an extra newline.
    EXPECT_EQ(
        std::string(b.begin(), b.end()),
        "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"style.xsl\"?>\n  <tml>  \n<a/>\n"
        "<tml x=\"1\">\n</tml>\n\n");

    struct Case {
        std::string tml, xsl;
        int result;
        std::string message;
    };
    // A missing stylesheet or input name gives the same message and -1. A name that is not TML
    // returns 1, and an unreadable input returns -1.
    for (const Case& c :
         {Case{"log.tml", "", -1, "Missing stylesheet filename (use --xsl)\n"},
          Case{"", "s.xsl", -1, "Missing stylesheet filename (use --xsl)\n"},
          Case{"notes.xml", "s.xsl", 1,
               "Invalid input file name: [notes.xml] should be TML\nCould not handle notes.xml\n"},
          Case{"missing.tml", "s.xsl", -1, "Error: cannot read missing.tml\n"}}) {
        EXPECT_EQ(run([&] { return add_stylesheet_to_tml(c.tml, c.xsl); }, out), c.result) << c.tml;
        EXPECT_EQ(out, c.message);
    }
    // Refused inputs produce no styled file.
    EXPECT_FALSE(fs::exists("notes_styled.xml"));
    EXPECT_FALSE(fs::exists("missing_styled.xml"));
}

TEST_F(ConversionTest, XmlEncodeMatchesPythonEscape)
{
    if (!TestSupport::haveTool("python3"))
        GTEST_SKIP() << "python3 not found";
    // Covers quotes, apostrophes, text that is already escaped (it is escaped again), an empty
    // file, UTF-8 and control whitespace.
    const std::vector<std::string> texts = {"<a href=\"x\">R&D's</a>", "plain text\n", "", "&amp;&&<<>>\"'",
                                            "caf\xC3\xA9 \t\r\n<>"};
    int n = 0;
    for (const auto& text : texts) {
        const std::string name = "f" + std::to_string(n++) + ".xml";
        writeText(name, text);
        std::string out;
        quiet = 1;
        // xmlEncode rewrites the file in place and, with quiet set, prints nothing.
        ASSERT_EQ(run([&] { return xmlEncode(name); }, out), 0);
        EXPECT_EQ(out, "");
        // Python reads the original text.
        writeText("py" + name, text);
        // Python's saxutils escape, with the double quote and apostrophe added, serves as the
        // reference. It runs on a separate copy because the original is overwritten.
        const std::string expected =
            TestSupport::runCommand("python3 -c \"import sys; from xml.sax.saxutils import escape; "
                                    "d=open(sys.argv[1],'rb').read().decode('utf-8'); "
                                    "sys.stdout.buffer.write(escape(d, {'\\\"': '&quot;', \\\"'\\\": "
                                    "'&apos;'}).encode('utf-8'))\" py" +
                                    name);
        const Bytes got = readFile(name);
        EXPECT_EQ(std::string(got.begin(), got.end()), expected) << text;
    }
}

TEST_F(ConversionTest, XmlEncodeMessagesAndRefusals)
{
    writeText("a&\"b.xml", "<t q=\"v\">");
    std::string out;
    ASSERT_EQ(run([] { return xmlEncode("a&\"b.xml"); }, out), 0);
    // One "Escaping" line per escaped character, in the order it occurs in the content, and no
    // newline after the escaped content.
    EXPECT_EQ(out, "Encoding file \"a&&&\"b.xml\" contents for following chars: '&><\"\n"
                   "Escaping <\nEscaping \"\nEscaping \"\nEscaping >\n"
                   "Escaped content is:&lt;t q=&quot;v&quot;&gt;");
    // A directory and a missing file both return -1 and print nothing.
    for (const char* path : {".", "missing.xml"}) {
        EXPECT_EQ(run([&] { return xmlEncode(path); }, out), -1) << path;
        EXPECT_EQ(out, "") << path;
    }
}

// ---- against the simulator ----------------------------------------------------------------

class DeviceConversionTest : public ConversionTest
{
  protected:
    DeviceTest::NspDeviceRig rig;
    std::shared_ptr<EndDevice> device;

    void SetUp() override
    {
        ConversionTest::SetUp();
        // The rig's device becomes the current device for every test in this fixture.
        device = std::shared_ptr<EndDevice>(rig.device());
        makeCurrent(device);
    }
    void TearDown() override
    {
        // The devices the commands found are released before this fixture drops its own reference
        // and the base teardown runs.
        releaseDevices();
        device.reset();
        ConversionTest::TearDown();
    }
    void setDescriptors(const tbemtest::DescriptorList& list)
    {
        // The simulated device serves this descriptor message as its settings descriptor stream.
        rig.sim.device().files().setStream(Sim::SimStream::SettingsDescriptor, descriptorFile(list));
    }
};

TEST_F(DeviceConversionTest, ReadDescriptorsSavesTheDeviceBytes)
{
    setDescriptors(tbemtest::roundTripDescriptors());
    std::string out;
    ASSERT_EQ(run([] { return read_descriptors("d.tbm"); }, out), 0) << out;
    EXPECT_EQ(out,
              "Reading TBEM descriptors from device...Saving descriptors to file d.tbm...Done.\nDone.\n");
    // The saved file holds exactly the bytes the device served.
    EXPECT_EQ(readFile("d.tbm"), descriptorFile(tbemtest::roundTripDescriptors()));
    quiet = 1;
    ASSERT_EQ(run([] { return read_descriptors("d2.tbm"); }, out), 0) << out;
    // Quiet suppresses the progress text on success.
    EXPECT_EQ(out, "");

    // The saved file serves the conversions.
    writeFile("log.tbm", tbemtest::roundTripMessage());
    quiet = 0;
    // The saved descriptors serve directly as the descriptor file of a conversion.
    ASSERT_EQ(runTo(
                  "log.tml", [] { return tbem2tml("d.tbm", "log.tbm", "log.tml"); }, out),
              0)
        << out;
}

TEST_F(DeviceConversionTest, PrintedDescriptorsMatchGoldenText)
{
    // Ids 1 and 2 are paths, 12 groups them, and 300 is a path outside the group, which shows the
    // id column width.
    setDescriptors({{1, {"<PTH>A.B", "<FRM>uint8"}},
                    {2, {"<PTH>A.C", "<FRM>utf8"}},
                    {12, {"<GRP>1,2"}},
                    {300, {"<PTH>A.D", "<FRM>uint16"}}});
    std::string out;
    ASSERT_EQ(run([] { return print_path_descriptors(); }, out), 0) << out;
    // Ids are right-aligned to three characters, followed by each descriptor's fields.
    EXPECT_EQ(out, "Reading TBEM descriptors from device...Parsing descriptors...\n"
                   "  1  <PTH>A.B <FRM>uint8\n"
                   "  2  <PTH>A.C <FRM>utf8\n"
                   " 12  <GRP>1,2\n"
                   "300  <PTH>A.D <FRM>uint16\n"
                   "Done.\n");
    ASSERT_EQ(run([] { return print_group_descriptors(); }, out), 0) << out;
    // Only the group is listed, with its members indented beneath it. The heading says "from the
    // device", unlike the path listing.
    EXPECT_EQ(out, "Reading TBEM descriptors from the device...Parsing descriptors...\n\n"
                   "Group: 12\n"
                   "      1  <PTH>A.B <FRM>uint8\n"
                   "      2  <PTH>A.C <FRM>utf8\n"
                   "Done.\n");
}

TEST_F(DeviceConversionTest, FailedDescriptorReadIsReportedAlsoWhenQuiet)
{
    // Without the stream, the descriptor read fails.
    rig.sim.device().files().removeStream(Sim::SimStream::SettingsDescriptor);
    quiet = 1;
    for (auto f : {&print_path_descriptors, &print_group_descriptors}) {
        std::string out;
        EXPECT_EQ(run(f, out), -1);
        // Even with quiet set, the error is printed and the output starts with "\nError: ".
        EXPECT_EQ(out.rfind("\nError: ", 0), 0u) << out;
    }
    std::string out;
    EXPECT_EQ(run([] { return read_descriptors("d.tbm"); }, out), -1);
    // A failed read creates no descriptor file.
    EXPECT_FALSE(fs::exists("d.tbm"));
}

TEST_F(DeviceConversionTest, GetTmlSendsTheEncodedQueryAndPrintsTheAnswer)
{
    const tbemtest::DescriptorList list = {{1, {"<PTH>Settings.Name", "<FRM>utf8"}},
                                           {2, {"<PTH>Settings.Level", "<FRM>uint8"}}};
    setDescriptors(list);
    BTML::TmlParser encoder(tbemtest::descriptorSet(list));
    const std::string query = "<Settings><Level/></Settings>";
    encoder.encode(query, "", 0);
    const Bytes queryBytes(encoder.getEncodedData(), encoder.getEncodedData() + encoder.getEncodedSize());
    // The simulator answers only this exact query encoding, with a message whose chunk 2 holds the
    // value 7.
    rig.sim.device().files().setPathAnswer(queryBytes, tbemtest::tbemMessage({}, {{2, {7}}}));

    std::string out;
    ASSERT_EQ(run([&] { return getTml(query); }, out), 0) << out;
    EXPECT_TRUE(contains(out, "Encoded msg size: " + std::to_string(queryBytes.size()) + "\n")) << out;
    // The encoded query bytes are printed raw on their own line.
    EXPECT_TRUE(contains(out, std::string(queryBytes.begin(), queryBytes.end()) + "\n")) << out;
    EXPECT_TRUE(contains(out, "<Level>7</Level>")) << out;

    // A query the device has no answer for fails the command.
    const std::string other = "<Settings><Name/></Settings>";
    // A query the simulator has no answer for returns -1 and prints an error.
    EXPECT_EQ(run([&] { return getTml(other); }, out), -1) << out;
    EXPECT_TRUE(contains(out, "Error: ")) << out;

    // A query that matches no descriptor, and malformed XML, both return 1.
    EXPECT_EQ(run([] { return getTml("<Other/>"); }, out), 1);
    EXPECT_TRUE(contains(out, "Failed to find matching descriptor:<Other/>")) << out;
    EXPECT_EQ(run([] { return getTml("<Settings>"); }, out), 1);
    EXPECT_TRUE(contains(out, "Invalid xml")) << out;

    // With localFile set, getTml reads the descriptors from this file instead of the device.
    localFile = "missing.tbm";
    const auto before = rig.sim.device().requests().size();
    EXPECT_EQ(run([&] { return getTml(query); }, out), -1);
    EXPECT_EQ(out, "Reading TBEM descriptors from device...\nReading Descriptor from file: missing.tbm\n"
                   "Failed to read from file..\n");
    // The missing file stops the command before any request is sent.
    EXPECT_EQ(rig.sim.device().requests().size(), before);
}

} // namespace

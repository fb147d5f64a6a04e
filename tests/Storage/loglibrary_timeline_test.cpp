// Timeline parts: file names, merge and sort, loading, index entries, the sample slicer.
#include "StorageTestUtil.h"

#include "Storage/TimelineSamples.h"

#include <thread>

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

// This builds a tml document with one TimelinePart. `extra` goes before Samples. Each pair becomes
// a Sample with a V value, and with a TimeISO8601 only when the time is not empty. For example,
// {{"", "x"}} gives <Sample><V>x</V></Sample>.
ptree part(const std::vector<std::pair<std::string, std::string>>& samples, const std::string& extra = "")
{
    std::string text = "<tml><TimelinePart>" + extra + "<Samples>";
    for (const auto& [time, value] : samples)
        text += "<Sample>" + (time.empty() ? std::string() : "<TimeISO8601>" + time + "</TimeISO8601>") +
                "<V>" + value + "</V></Sample>";
    return xml(text + "</Samples></TimelinePart></tml>");
}

// This returns the V of each sample in document order, which is how the tests see merge order.
std::vector<std::string> values(const ptree& document)
{
    std::vector<std::string> v;
    for (const auto& s : document.get_child("tml.TimelinePart.Samples"))
        v.push_back(s.second.get<std::string>("V"));
    return v;
}

class TimelineTest : public LibraryTest
{
};

// The file name is "timeline-" plus the serial, a 19-character time and ".xml". For serial "X"
// that puts the time at offsets 11 to 29 and ".xml" at offset 30. The index entry gets SyncedTime
// and the software version from the info.
TEST_F(TimelineTest, SaveWritesNamedFileAndIndexEntry)
{
    lib.saveTimelinePart(part({{"2016-05-03T08:15:00", "a"}}), info("X"));
    const ptree entry = index().get_child("Devices.Device.TimelineParts.TimelinePart");
    const std::string name = entry.get<std::string>("Filename");
    ASSERT_EQ(name.size(), std::string("timeline-X-2016-05-03T08:15:00.xml").size()) << name;
    EXPECT_EQ(name.substr(0, 11), "timeline-X-");
    EXPECT_TRUE(isTimeText(name.substr(11, 19))) << name;
    EXPECT_EQ(name.substr(30), ".xml");
    EXPECT_TRUE(isTimeText(entry.get<std::string>("SyncedTime")));
    EXPECT_EQ(entry.get<std::string>("SwVersion"), "1.2.3");
    ASSERT_TRUE(fs::exists(mData / name));
    const std::string text = readFile(mData / name);
    // rfind at position 0 checks that the file starts with the declaration followed by
    // tab-indented tml.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tml>\n\t<TimelinePart>", 0), 0u)
        << text;
    ptree loaded;
    ASSERT_TRUE(lib.loadTimelinePartFromFile(name, loaded));
    EXPECT_EQ(values(loaded), (std::vector<std::string>{"a"}));
    // An unknown serial yields an empty tree rather than an error.
    EXPECT_EQ(lib.getTimelinePartInfo("X").size(), 1u);
    EXPECT_TRUE(lib.getTimelinePartInfo("unknown").empty());
    if (!haveTool("xmllint"))
        GTEST_SKIP() << "xmllint not installed: the files are not checked with it";
    EXPECT_TRUE(xmllintAccepts(mData / name, false));
    EXPECT_TRUE(xmllintAccepts(mData / "library.xml", true));
}

// A part without Samples logs two errors and adds no record.
TEST_F(TimelineTest, SaveWithoutSamplesOrSerialFails)
{
    lib.saveTimelinePart(xml("<tml><TimelinePart/></tml>"), info("X"));
    EXPECT_TRUE(logged("[ERROR] timeline part is missing samples"));
    EXPECT_TRUE(logged("[ERROR] LogLibrary::saveTimelinePart: Failed to save timelinepart to "));
    EXPECT_FALSE(lib.hasDevice("X"));
    ptree noVersion;
    noVersion.put("serial", "X");
    // Info with only a serial and no version throws, and no file is left behind.
    EXPECT_ANY_THROW(lib.saveTimelinePart(part({{"2016-05-03T08:15:00", "a"}}), noVersion));
    EXPECT_EQ(dataFiles().size(), 0u);
    // An empty serial: the file stays without an entry.
    lib.saveTimelinePart(part({{"2016-05-03T08:15:00", "a"}}), info(""));
    // With an empty serial, the file is written but the pending index entry fails.
    EXPECT_TRUE(logged("[ERROR] saveTimelinePartPending failed"));
}

// The file's samples come first and the new ones are appended, then all are sorted stably by time.
// In the result, nm (.250) and n0 (.500) come before f1 (15:00). f2 and n1 share 16:00, so the
// file's f2 stays ahead.
TEST_F(TimelineTest, MergeSortsStablyFileSamplesFirst)
{
    const std::string path = (mData / "timeline-M.xml").string();
    ASSERT_TRUE(lib.saveTimelinePartInFile(
        path, part({{"2016-05-03T08:15:00", "f1"}, {"2016-05-03T08:16:00", "f2"}}, "<Keep>k</Keep>")));
    ASSERT_TRUE(lib.saveTimelinePartInFile(path, part({{"2016-05-03T08:16:00", "n1"},
                                                       {"2016-05-03T08:14:59.500", "n0"},
                                                       {"2016-05-03T08:14:59.250", "nm"}},
                                                      "<Other>o</Other>")));
    EXPECT_TRUE(logged("[DEBUG] adding new timelinepart to timeline file (" + path + ")"));
    ptree doc = xml(readFile(path));
    EXPECT_EQ(values(doc), (std::vector<std::string>{"nm", "n0", "f1", "f2", "n1"}));
    // Children other than Samples come from the file's part. The new part's extra nodes are
    // dropped.
    EXPECT_EQ(doc.get<std::string>("tml.TimelinePart.Keep"), "k");
    EXPECT_EQ(doc.count("tml.TimelinePart.Other"), 0u) << "only samples are merged";
}

// A single timeless sample is saved because sorting one sample compares nothing.
TEST_F(TimelineTest, MissingTimeFailsAndLeavesTheFileOnlyWhenCompared)
{
    const std::string path = (mData / "t.xml").string();
    ASSERT_TRUE(lib.saveTimelinePartInFile(path, part({{"", "lonely"}})))
        << "a lone sample is never compared";
    const std::string before = readFile(path);
    // Adding a timed sample forces a comparison with the timeless one. The save fails, logs an
    // error and leaves the file as it was.
    EXPECT_FALSE(lib.saveTimelinePartInFile(path, part({{"2016-05-03T08:15:00", "x"}})));
    EXPECT_TRUE(logged("[ERROR] failed to save timeline part to " + path + " ("));
    EXPECT_EQ(readFile(path), before);
    // A new file with an unparsable time fails before anything is written.
    EXPECT_FALSE(lib.saveTimelinePartInFile((mData / "u.xml").string(),
                                            part({{"2016-05-03T08:15:00", "x"}, {"not a time", "y"}})));
    EXPECT_FALSE(fs::exists(mData / "u.xml"));
}

// A file whose part lacks Samples is logged as an error and then replaced whole by the new part,
// so Junk disappears.
TEST_F(TimelineTest, FileWithoutSamplesIsReplacedAndMalformedFileFails)
{
    const fs::path p = mData / "t.xml";
    writeFile(p, "<tml><TimelinePart><Junk/></TimelinePart></tml>");
    ASSERT_TRUE(lib.saveTimelinePartInFile(p.string(), part({{"2016-05-03T08:15:00", "a"}})));
    EXPECT_TRUE(logged("[ERROR] not any existing timeline samples in file (" + p.string() + ")"));
    EXPECT_EQ(values(xml(readFile(p))), (std::vector<std::string>{"a"}));
    EXPECT_EQ(xml(readFile(p)).count("tml.TimelinePart.Junk"), 0u);

    // A truncated file fails to parse, and the file is left byte for byte.
    writeFile(p, "<tml><TimelinePart><Samples>");
    EXPECT_FALSE(lib.saveTimelinePartInFile(p.string(), part({{"2016-05-03T08:15:00", "a"}})));
    EXPECT_EQ(readFile(p), "<tml><TimelinePart><Samples>");
}

// A missing file logs an error and leaves the caller's tree untouched.
TEST_F(TimelineTest, LoadFailures)
{
    ptree t = xml("<keep/>");
    EXPECT_FALSE(lib.loadTimelinePartFromFile("missing.xml", t));
    EXPECT_TRUE(logged("[ERROR] LogLibrary::loadTimelinePartFromFile: failed to load timeline part from "));
    EXPECT_EQ(t.count("keep"), 1u) << "tree untouched on failure";
    writeFile(mData / "nosamples.xml", "<tml><TimelinePart/></tml>");
    // A file without Samples returns false but has already replaced the tree.
    EXPECT_FALSE(lib.loadTimelinePartFromFile("nosamples.xml", t));
    EXPECT_EQ(t.count("tml"), 1u) << "filled although without samples";
    writeFile(mRoot / "outside.xml", "<tml><TimelinePart><Samples/></TimelinePart></tml>");
    // A relative path that leaves the data directory is refused.
    EXPECT_FALSE(lib.loadTimelinePartFromFile("../outside.xml", t));
}

// The update is looked up through "RX" and reaches X's record. Each part whose Filename matches is
// replaced by the given tree, which drops SyncedTime. Other parts are left alone.
TEST_F(TimelineTest, UpdateTimelinePartInfo)
{
    lib.addDevice(info("X", "1", "RX"));
    lib.updateOrAddDevice(xml("<Serial>X</Serial><TimelineParts>"
                              "<TimelinePart><SyncedTime>1</SyncedTime><Filename>f</Filename></TimelinePart>"
                              "<TimelinePart><SyncedTime>2</SyncedTime><Filename>g</Filename></TimelinePart>"
                              "<TimelinePart><SyncedTime>3</SyncedTime><Filename>f</Filename></TimelinePart>"
                              "</TimelineParts>"));
    EXPECT_TRUE(lib.updateTimelinePartInfo("RX", xml("<Filename>f</Filename><Uploaded>yes</Uploaded>")));
    const ptree parts = index().get_child("Devices.Device.TimelineParts");
    std::vector<std::string> got;
    for (const auto& p : parts)
        got.push_back(p.second.get<std::string>("Filename") + ":" +
                      p.second.get<std::string>("Uploaded", "-") + ":" +
                      p.second.get<std::string>("SyncedTime", "-"));
    EXPECT_EQ(got, (std::vector<std::string>{"f:yes:-", "g:-:2", "f:yes:-"}));
    // No matching Filename returns false, and so does an empty Filename.
    EXPECT_FALSE(lib.updateTimelinePartInfo("X", xml("<Filename>none</Filename>")));
    EXPECT_FALSE(lib.updateTimelinePartInfo("X", xml("<Filename></Filename>")));
    // A tree without a Filename throws.
    EXPECT_ANY_THROW(lib.updateTimelinePartInfo("X", xml("<Other/>")));
}

// Two threads storing parts of one device in the same second share one file; no sample is lost.
TEST_F(TimelineTest, ConcurrentSavesLoseNoSamples)
{
    // Minute t and second i give all 40 samples distinct times, so the count alone shows whether
    // any merge lost a sample.
    constexpr int kThreads = 4, kParts = 10;
    std::vector<std::thread> threads;
    const std::string path = (mData / "shared.xml").string();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kParts; ++i) {
                char time[32];
                std::snprintf(time, sizeof time, "2016-05-03T08:%02d:%02d", t, i);
                EXPECT_TRUE(lib.saveTimelinePartInFile(path, part({{time, std::to_string(t * 100 + i)}})));
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(values(xml(readFile(path))).size(), static_cast<std::size_t>(kThreads * kParts));
}

// Each row lists the A value of every Sample that shredSamples keeps, in order.
TEST(TimelineSlicer, ShredsSamplesOneByOne)
{
    struct Row {
        const char* input;
        std::vector<std::string> expected; // the "A" values, one per sample
    };
    // The rows show the rules: a Sample with an attribute yields nothing; whitespace around values
    // is trimmed; a misspelled <Sampl/> is skipped; truncated input yields nothing without
    // throwing.
    const Row rows[] = {
        {"<Samples><Sample><A>1</A></Sample><Sample><A>2</A></Sample></Samples>", {"1", "2"}},
        {"<Samples></Samples>", {}},
        {"<Samples><Sample x=\"1\"><A>1</A></Sample></Samples>", {}},
        {"<Samples>\n  <Sample>\n <A> 3 </A></Sample>  <Sampl/><Sample><A>4</A></Sample>\n</Samples>",
         {"3", "4"}},
        {"<Samples><Sample><A>1</A>", {}},
    };
    for (const auto& r : rows) {
        std::istringstream in(r.input);
        ptree out;
        Vermila::shredSamples(in, out);
        std::vector<std::string> got;
        // A non-empty result holds exactly one Samples node.
        if (!out.empty()) {
            EXPECT_EQ(out.size(), 1u);
            for (const auto& s : out.get_child("Samples")) {
                EXPECT_EQ(s.first, "Sample");
                got.push_back(s.second.get<std::string>("A"));
            }
        }
        EXPECT_EQ(got, r.expected) << r.input;
    }
    // Mismatched closing tags throw rather than being skipped.
    std::istringstream bad("<Samples><Sample><A></Sample></Samples>");
    ptree out;
    EXPECT_ANY_THROW(Vermila::shredSamples(bad, out));
}

// The order compares TimeISO8601 values as times. It is strict, so equal times are not less, and
// fractional seconds count. Unparsable text, an impossible date such as Feb 30, or a missing time
// throws.
TEST(TimelineSlicer, TimeOrder)
{
    Vermila::TimelineSamplesTimeOrder less;
    auto s = [](const char* t) {
        return ptree::value_type("Sample", xml(std::string("<TimeISO8601>") + t + "</TimeISO8601>"));
    };
    EXPECT_TRUE(less(s("2016-05-03T08:15:00"), s("2016-05-03T08:15:01")));
    EXPECT_FALSE(less(s("2016-05-03T08:15:01"), s("2016-05-03T08:15:01")));
    EXPECT_TRUE(less(s("2016-05-03T08:15:01.100"), s("2016-05-03T08:15:01.200")));
    EXPECT_TRUE(less(s("2015-12-31T23:59:59"), s("2016-01-01T00:00:00")));
    EXPECT_ANY_THROW(less(s("garbage"), s("2016-01-01T00:00:00")));
    EXPECT_ANY_THROW(less(s("2016-02-30T00:00:00"), s("2016-01-01T00:00:00")));
    EXPECT_ANY_THROW(less(ptree::value_type("Sample", ptree()), s("2016-01-01T00:00:00")));
}

} // namespace

namespace
{

// Parts are named by the second they are stored in; a second part of the same second goes to the
// first one's file, which is what the second save below does by name.
TEST_F(TimelineTest, TwoPartsInOneSecondShareTheFile)
{
    // The first save names the file after the current second, while the samples carry times of
    // their own.
    lib.saveTimelinePart(part({{"2016-05-03T08:15:02", "b"}}), info("X"));
    const ptree parts = lib.getTimelinePartInfo("X");
    ASSERT_EQ(parts.size(), 1u);
    const std::string name = parts.front().second.get<std::string>("Filename");
    ASSERT_TRUE(lib.saveTimelinePartInFile(
        (mData / name).string(), part({{"2016-05-03T08:15:01", "a"}, {"2016-05-03T08:15:02", "c"}})));
    // Sample a sorts first by time. b (from the file) and c share 08:15:02, so b stays ahead.
    EXPECT_EQ(values(xml(readFile(mData / name))), (std::vector<std::string>{"a", "b", "c"}));
}

// Neither an absolute outside path nor a data-relative ".." path may create a file.
TEST_F(TimelineTest, PathOutsideTheDataDirectoryIsRefused)
{
    const fs::path outside = mRoot / "elsewhere.xml";
    EXPECT_FALSE(lib.saveTimelinePartInFile(outside.string(), part({{"2016-05-03T08:15:00", "a"}})));
    EXPECT_FALSE(
        lib.saveTimelinePartInFile((mData / ".." / "x.xml").string(), part({{"2016-05-03T08:15:00", "a"}})));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(mRoot / "x.xml"));
}

// Threads changing different records at once: every change reaches the index.
TEST_F(TimelineTest, ConcurrentOperationsKeepEveryRecord)
{
    // 4 threads times 15 distinct serials gives 60 records. Each one must end with its sync
    // status, one timeline part and one log.
    constexpr int kThreads = 4, kDevices = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDevices; ++i) {
                const std::string serial = "T" + std::to_string(t) + "-" + std::to_string(i);
                lib.addDevice(info(serial));
                lib.setLastSyncStatus(serial, LogLibrary::SYNC_GROUP_MOVE, true, "t");
                lib.saveTimelinePart(part({{"2016-05-03T08:15:00", serial}}), info(serial));
                lib.addDeviceLog(info(serial), xml("<LogTime>l</LogTime>"));
                lib.save();
            }
        });
    for (auto& th : threads)
        th.join();
    const ptree idx = index();
    EXPECT_EQ(idx.get_child("Devices").size(), static_cast<std::size_t>(kThreads * kDevices));
    for (const auto& d : idx.get_child("Devices")) {
        EXPECT_EQ(d.second.get<std::string>("QvSync.Move.LastSuccessfulTime"), "t");
        EXPECT_EQ(d.second.get_child("TimelineParts").size(), 1u);
        EXPECT_EQ(d.second.get_child("Logs").size(), 1u);
    }
}

} // namespace

// Look-ups of log entries by time: after every change of the index (logs added and removed,
// devices renamed, removed and added again, the index file saved and loaded, or replaced on
// disk) each look-up finds the entry that a walk over the device's list finds, and time texts
// that do not read as times are found by their text alone.
#include "Common/DateTime.h"
#include "Common/TimeText.h"
#include "StorageTestUtil.h"

#include <optional>

using namespace StorageTest;
using Vermila::LogLibrary;

namespace
{

class LogLookupTest : public LibraryTest
{
  protected:
    void add(const std::string& serial, const std::optional<std::string>& time, const std::string& tag)
    {
        ptree log;
        if (time)
            log.put("LogTime", *time);
        log.put("Tag", tag);
        lib.addDeviceLog(info(serial), log);
    }

    // The "Tag" of the first entry of the device's list whose "LogTime" is the text or the same
    // point in time, found by walking the list; "-" when none. An entry without "LogTime" counts
    // as the empty text when `missingIsEmpty`.
    std::string walk(const std::string& serial, const std::string& query, bool missingIsEmpty)
    {
        const auto read = [](const std::string& text) -> std::optional<boost::posix_time::ptime> {
            try {
                return Util::StringToTime(text);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        const auto wanted = read(query);
        for (const auto& log : lib.getDeviceLogs(serial)) {
            const auto time = log.second.get_child_optional("LogTime");
            if (!time && !missingIsEmpty)
                continue;
            const std::string text = time ? time->data() : "";
            const auto at = read(text);
            if (text == query || (wanted && at && *wanted == *at))
                return log.second.get<std::string>("Tag", "?");
        }
        return "-";
    }

    // Every way of looking a log up agrees with the walk, for every stored text and a few more.
    void expectLookUpsAgree(const std::vector<std::string>& serials)
    {
        std::vector<std::string> queries = {"",
                                            "2016-01-01T10:00:00",
                                            "2016-01-01T10:00:00.000",
                                            "2016/01/01T10.00.00",
                                            "2016-01-01T10:00:01",
                                            "2016-01-01T10:00:02",
                                            "garbage",
                                            "2016-13-01T00:00:00",
                                            "2016-02-30T10:00:00",
                                            "never stored"};
        for (const auto& serial : serials)
            for (const auto& log : lib.getDeviceLogs(serial))
                queries.push_back(log.second.get<std::string>("LogTime", ""));
        for (const auto& serial : serials) {
            for (const auto& query : queries) {
                SCOPED_TRACE(serial + " '" + query + "'");
                const std::string expected = walk(serial, query, false);
                EXPECT_EQ(lib.getDeviceLog(serial, query).get<std::string>("Tag", "-"), expected);
                EXPECT_EQ(lib.hasLog(serial, query), expected != "-");
                std::lock_guard<std::recursive_mutex> lock(lib.getMutex());
                const ptree* node = lib.findLogNode(serial, query);
                EXPECT_EQ(node ? node->get<std::string>("Tag", "?") : "-", walk(serial, query, true));
            }
        }
    }

    std::vector<std::string> tags(const std::string& serial)
    {
        std::vector<std::string> out;
        for (const auto& log : lib.getDeviceLogs(serial))
            out.push_back(log.second.get<std::string>("Tag", "?"));
        return out;
    }
};

} // namespace

TEST_F(LogLookupTest, AddRemoveRenameAndReloadKeepLookUpsRight)
{
    add("S1", "2016-01-01T10:00:00", "a");
    add("S1", "2016-01-01T10:00:00.000", "same time"); // refused: that time is stored
    add("S1", "garbage", "g");
    add("S1", "2016-13-01T00:00:00", "month 13");
    add("S1", "2016-02-30T10:00:00", "30 February");
    add("S1", "2016-01-01T10:00:01", "b");
    add("S1", "", "empty");
    add("S1", std::nullopt, "no time");
    add("S2", "2016-01-01T10:00:00.000", "other device");
    EXPECT_EQ(tags("S1"),
              (std::vector<std::string>{"a", "g", "month 13", "30 February", "b", "empty", "no time"}));
    expectLookUpsAgree({"S1", "S2"});

    // Removed by an equal point in time; added again, it comes last.
    lib.removeDeviceLog("S1", "2016/01/01T10.00.00");
    EXPECT_FALSE(lib.hasLog("S1", "2016-01-01T10:00:00"));
    expectLookUpsAgree({"S1", "S2"});
    add("S1", "2016-01-01T10:00:00.000", "a again");
    lib.removeDeviceLog("S1", "garbage");
    add("S1", "garbage", "g again");
    EXPECT_EQ(tags("S1"), (std::vector<std::string>{"month 13", "30 February", "b", "empty", "no time",
                                                    "a again", "g again"}));
    expectLookUpsAgree({"S1", "S2"});

    // Renamed, and known under its real serial as well.
    lib.updateDeviceInfo(info("S1", "1.2.3", "R1"));
    EXPECT_EQ(lib.getDeviceLog("R1", "2016-01-01T10:00:00").get<std::string>("Tag"), "a again");
    expectLookUpsAgree({"S1", "R1", "S2"});

    // Saved and loaded; then the file replaced under the library, with two entries of one time.
    ASSERT_TRUE(lib.save());
    lib.load();
    expectLookUpsAgree({"S1", "R1", "S2"});
    writeFile(mData / "library.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices><Device>"
                                     "<Serial>S1</Serial><Logs>"
                                     "<Log><LogTime>garbage</LogTime><Tag>x</Tag></Log>"
                                     "<Log><LogTime>2016-01-01T10:00:00.000</LogTime><Tag>first</Tag></Log>"
                                     "<Log><LogTime>2016-01-01T10:00:00</LogTime><Tag>second</Tag></Log>"
                                     "<Log><Tag>no time</Tag></Log>"
                                     "</Logs></Device></Devices>\n");
    lib.load();
    EXPECT_EQ(lib.getDeviceLog("S1", "2016-01-01T10:00:00").get<std::string>("Tag"), "first")
        << "the first entry of that time, not the one of that text";
    EXPECT_FALSE(lib.hasLog("S2", "2016-01-01T10:00:00"));
    expectLookUpsAgree({"S1", "S2"});

    // A device removed and added again has only its new logs.
    lib.removeDevice("S1");
    add("S1", "2016-01-01T10:00:02", "new");
    EXPECT_FALSE(lib.hasLog("S1", "2016-01-01T10:00:00"));
    expectLookUpsAgree({"S1"});
    lib.updateOrAddDevice(xml("<Serial>S3</Serial><Logs><Log><LogTime>2016-01-01T10:00:01.000</LogTime>"
                              "<Tag>s3</Tag></Log></Logs>"));
    EXPECT_EQ(lib.getDeviceLog("S3", "2016-01-01T10:00:01").get<std::string>("Tag"), "s3");
    expectLookUpsAgree({"S1", "S3"});
}

TEST_F(LogLookupTest, TimeTextsThatDoNotReadAreFoundByTheirTextAlone)
{
    const std::vector<std::string> unreadable = {"garbage",
                                                 "2016-13-01T00:00:00",
                                                 "2016-02-30T10:00:00",
                                                 "2016-01-01",
                                                 "2016-01-01T10:00:00Z",
                                                 "2016-01-01T10:00:00x1",
                                                 "9999-12-31T24:00:00"};
    for (const auto& text : unreadable) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Util::TryStringToTime(text));
        add("S1", text, text);
        EXPECT_EQ(lib.getDeviceLog("S1", text).get<std::string>("Tag", "-"), text);
        EXPECT_FALSE(LogLibrary::sameLogTime(text, text + " "));
    }
    add("S1", "2016-01-01T10:00:00", "readable");
    EXPECT_EQ(lib.getDeviceLogs("S1").size(), unreadable.size() + 1);
    EXPECT_TRUE(LogLibrary::sameLogTime("2016-01-01T10:00:00", "2016-01-01T10:00:00.000"));
    EXPECT_FALSE(LogLibrary::sameLogTime("2016-01-01T10:00:00", "2016-01-01T10:00:00Z"));
    expectLookUpsAgree({"S1"});
}

// ZuntDevice against the simulated Zunt watch: start, identity and sizes, the clock, the status
// keys, the TML settings and the whole settings load and save.
#include "tests/Device/Kestiva/Zunt/ZuntRig.h"

#include "Device/DeviceFactory.h"
#include "Device/DuraridevInitialize.h"
#include "Device/Kestiva/KestivaRegistration.h"
#include "Device/Kestiva/Zunt/ZuntTmlPaths.h"
#include "REST/ZuntPoiNames.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt = boost::property_tree;
using namespace ZuntTest;

namespace
{

// True when any text contains part as a substring; false for an empty list.
bool anyContains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const auto& t : texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(ZuntStart, RealSerialLogLibraryAndRequestHandler)
{
    struct Case {
        const char* name;
        const char* deviceName;
        const char* watchSerial;
        const char* realSerial;
        std::size_t serialReads;
    };
    // Only one leading '#' is dropped from the real serial. A device named BSL reads no serial and
    // keeps it empty, but is still registered.
    const Case cases[] = {
        {"one '#' stripped", "Zunt", "#AB12", "AB12", 1},
        {"only the first '#'", "Zunt", "##AB12", "#AB12", 1},
        {"plain", "Zunt", "XY99", "XY99", 1},
        {"boot loader: no serial read", "BSL", "#AB12", "", 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::NspSimConfig config = zuntConfig();
        config.name = c.deviceName;
        // The log library is one process-wide instance, so each case gets a new NSP serial that no
        // earlier case registered.
        config.serial = "S" + std::to_string(++index);
        ZuntRig r({}, config);
        r.sim().watch().setSerial(c.watchSerial);
        // The library is keyed by the NSP serial from the config, not by the real serial.
        ASSERT_FALSE(r.library()->hasDevice(config.serial));
        r.device->start();
        EXPECT_EQ(r.device->getRealSerial(), c.realSerial);
        // Request 11/30 is the serial read; counting it shows that BSL skips it.
        EXPECT_EQ(r.count(11, 30), c.serialReads);
        EXPECT_EQ(r.device->getDeviceInfoTree().get<std::string>("realserial"), c.realSerial);
        EXPECT_TRUE(r.library()->hasDevice(config.serial)) << "registered in the log library";
        // Known devices are not added twice.
        r.device->start();
        // Counting the entries with this serial shows that the second start found it already
        // registered.
        std::size_t records = 0;
        for (const std::string& serial : r.library()->getDevices())
            records += serial == config.serial;
        EXPECT_EQ(records, 1u);
    }
}

TEST(ZuntStart, FailedSerialReadLeavesItEmpty)
{
    ZuntRig r;
    // Every serial read request is answered with the failed error.
    r.sim().setFaults(Sim::parseFaultScript("id=11 sub=30 error=failed"));
    TestSupport::LogCapture capture;
    r.device->start();
    EXPECT_EQ(r.device->getRealSerial(), "");
    EXPECT_TRUE(capture.contains("ZuntDevice: could not read dev serial"));
    EXPECT_EQ(r.device->getDeviceInfoTree().get<std::string>("realserial"), "");
}

TEST(ZuntIdentity, SizesFollowTheHardwareRevision)
{
    struct Case {
        std::uint8_t major;
        std::uint32_t extFlash;
        std::uint32_t area;
    };
    // Majors 65 and 1 get 4 MiB and 66 gets 8 MiB. In each case the area is the flash size less 1
    // MiB: 4194304 − 1048576 = 3145728.
    for (const Case& c :
         {Case{65, 4194304, 3145728}, Case{66, 8388608, 7340032}, Case{1, 4194304, 3145728}}) {
        SCOPED_TRACE(int(c.major));
        Sim::NspSimConfig config = zuntConfig();
        config.hardware = {c.major, 0, 0};
        ZuntRig r({}, config);
        EXPECT_EQ(r.device->getExtFlashSize(), c.extFlash);
        EXPECT_EQ(r.device->getPMemAreaLength(), c.area);
        EXPECT_EQ(r.device->getRamSize(), 65536u);
        EXPECT_EQ(r.device->getFlashSize(), 524288u);
        EXPECT_EQ(r.device->getClassName(), "ZuntDevice");
        EXPECT_TRUE(r.device->binTmlChunkMustFitIntoOneNspPacket());
    }
    // Without device info: revision 0, the small flash.
    ZuntDevice offline(NspExtendedDeviceInfo{}, nullptr);
    EXPECT_EQ(offline.getExtFlashSize(), 4194304u);
}

TEST(ZuntIdentity, RegisteredUnderZunt)
{
    // The family's classes are provided before the library initializes; after that the factory
    // knows Zunt.
    provideKestivaDeviceClasses();
    duraridevInitialize();
    EXPECT_TRUE(DeviceFactory::appInstance()->hasDeviceClass("Zunt"));
}

TEST(ZuntClock, TimeGoesThroughThePathElseTheClockCommands)
{
    // Local time is three hours ahead of UTC, which appears as +0300 in the written time.
    const auto local = boost::posix_time::time_from_string("2016-05-01 12:30:00");
    const auto utc = boost::posix_time::time_from_string("2016-05-01 09:30:00");
    {
        ZuntRig r;
        TestSupport::LogCapture capture;
        // With path descriptors present, the time is one path write and no 3/2 command is sent.
        EXPECT_EQ(r.device->setDateAndTime(local, utc), DEVICE_RESULT_OK);
        const auto writes = r.pathWrites();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_TRUE(anyContains(writes, "<TimeISO8601>2016-05-01T12:30:00+0300</TimeISO8601>")) << writes[0];
        EXPECT_TRUE(capture.contains("ZuntDevice::setDateAndTime succeeded"));
        EXPECT_EQ(r.count(3, 2), 0u);
    }
    {
        // A watch without path descriptors: the NSP date and time commands.
        ZuntRig r;
        // Removing both descriptor streams forces the fallback, which sends 3/2 and 3/0 once each.
        r.sim().files().removeStream(Sim::SimStream::PathDescriptor);
        r.sim().files().removeStream(Sim::SimStream::SettingsDescriptor);
        TestSupport::LogCapture capture;
        EXPECT_EQ(r.device->setDateAndTime(local, utc), DEVICE_RESULT_OK);
        EXPECT_TRUE(capture.contains("calling NspEndDevice::setDateAndTime"));
        EXPECT_EQ(r.count(3, 2), 1u);
        EXPECT_EQ(r.count(3, 0), 1u);
    }
}

TEST(ZuntStatusKeys, ReadValuesFromTheirPaths)
{
    // Each field is served at its own path; one of the two log-book entries is not synced.
    Sim::SimZuntState state;
    state.settingsTimestamp = "2016-05-01T08:00:00";
    state.settingsSynced = "true";
    state.poisSynced = "false";
    state.poisTimestamp = "2016-04-02T09:00:00";
    state.logBook = {{"2016-05-01T10:00:00", "false"}, {"2016-05-01T11:00:00", "true"}};
    ZuntRig r(state);
    std::string text;
    EXPECT_EQ(r.device->getSettingsSyncTimestamp(text), DEVICE_RESULT_OK);
    EXPECT_EQ(text, "2016-05-01T08:00:00");
    EXPECT_EQ(r.device->getPoisSyncTimestamp(text), DEVICE_RESULT_OK);
    EXPECT_EQ(text, "2016-04-02T09:00:00");
    bool flag = false;
    EXPECT_EQ(r.device->getSettingsQvSyncedStatus(flag), DEVICE_RESULT_OK);
    EXPECT_TRUE(flag);
    flag = true;
    EXPECT_EQ(r.device->getPoisQvSyncedStatus(flag), DEVICE_RESULT_OK);
    EXPECT_FALSE(flag);
    // One of the two entries is marked false, and the count is 1.
    EXPECT_EQ(r.device->getLogBookInfoUnSyncedQvLogCount(), 1u);
}

TEST(ZuntStatusKeys, FailedReadsLeaveTheOutputs)
{
    ZuntRig r;
    // Every 18/0 request fails, and all of these reads go through it.
    r.sim().setFaults(Sim::parseFaultScript("id=18 sub=0 error=failed times=0"));
    std::string text = "kept";
    // On failure the string and the flag keep their earlier values, and the count reads as 0.
    EXPECT_NE(r.device->getSettingsSyncTimestamp(text), DEVICE_RESULT_OK);
    EXPECT_EQ(text, "kept");
    bool flag = true;
    EXPECT_NE(r.device->getSettingsQvSyncedStatus(flag), DEVICE_RESULT_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(r.device->getLogBookInfoUnSyncedQvLogCount(), 0u);
}

TEST(ZuntStatusKeys, WritesCarryTheValueEscaped)
{
    ZuntRig r;
    bool yes = true;
    bool no = false;
    // Each setter makes one path write; the writes are kept in call order as writes[0..3].
    EXPECT_EQ(r.device->setSettingsQvSyncedStatus(yes), DEVICE_RESULT_OK);
    EXPECT_EQ(r.device->setPoisQvSyncedStatus(no), DEVICE_RESULT_OK);
    EXPECT_EQ(r.device->setSettingsSyncTimestamp("2016-05-01T12:00:00"), DEVICE_RESULT_OK);
    // Markup in the value stays a value: it neither opens an element nor breaks the request.
    EXPECT_EQ(r.device->setPoisSyncTimestamp("a</Timestamp><IsQvSynced>true&"), DEVICE_RESULT_OK);
    const auto writes = r.pathWrites();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_NE(writes[0].find("<DeviceSettings><Status><IsQvSynced>true</IsQvSynced>"), std::string::npos)
        << writes[0];
    EXPECT_NE(writes[1].find("<PointsOfInterest><Status><IsQvSynced>false</IsQvSynced>"), std::string::npos)
        << writes[1];
    EXPECT_NE(writes[2].find("<Timestamp>2016-05-01T12:00:00</Timestamp>"), std::string::npos) << writes[2];
    // The value is escaped (< to &lt;, > to &gt;, & to &amp;), so no IsQvSynced element appears in
    // the fourth write.
    EXPECT_NE(writes[3].find("<Timestamp>a&lt;/Timestamp&gt;&lt;IsQvSynced&gt;true&amp;</Timestamp>"),
              std::string::npos)
        << writes[3];
    EXPECT_EQ(writes[3].find("<IsQvSynced>"), std::string::npos) << writes[3];
}

TEST(ZuntElements, RequestTexts)
{
    // startingElement and closingElement wrap the dotted key itself in tags, and completeElement
    // makes a self-closing tag.
    EXPECT_EQ(Zunt::startingElement(Zunt::kIsQvSyncedKey) + Zunt::boolString(true) +
                  Zunt::closingElement(Zunt::kIsQvSyncedKey),
              "<tml.DeviceSettings.Status.IsQvSynced>true</tml.DeviceSettings.Status.IsQvSynced>");
    EXPECT_EQ(Zunt::completeElement(Zunt::kSettingsStatusKey), "<tml.DeviceSettings.Status/>");
    EXPECT_EQ(Zunt::kLogBookEntriesEntryIsQvSyncedKey, "tml.DeviceLogBook.Summary.Entries.Entry.IsQvSynced");
    EXPECT_EQ(Zunt::kUnSyncedLogCountKey, "tml.DeviceLogBook.Summary.UnsyncedQvLogCount");
    EXPECT_EQ(Zunt::kTimelineSamplesKey, "tml.TimelinePart.Samples");
    EXPECT_EQ(Zunt::kQvUserKeyKey, "tml.DeviceSettings.Personal.QoveloCredentials.UserKey");
    EXPECT_EQ(Zunt::deviceSettingsRulesKey(), "tml.DeviceSettings.Rules");
    EXPECT_EQ(Zunt::kCustomizationsKey, "tml.DeviceSettings.Customizations");
}

TEST(ZuntSettings, LoadTmlSettingsAndCustomizations)
{
    Sim::SimZuntState state;
    state.name = "Mine";
    ZuntRig r(state);
    pt::ptree tree;
    tree.put("tml.DeviceSettings.Old", "gone");
    tree.put("other", "kept");
    // The descriptor is loaded before any settings are read.
    ASSERT_EQ(r.device->loadDescriptor(false), DEVICE_RESULT_OK);
    // Loading replaces the whole tml.DeviceSettings subtree, which drops Old, and leaves other
    // keys alone.
    EXPECT_EQ(r.device->loadTmlSettings(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Name"), "Mine");
    EXPECT_FALSE(tree.get_optional<std::string>("tml.DeviceSettings.Old"));
    EXPECT_EQ(tree.get<std::string>("other"), "kept");

    // Customizations on the watch: a save keeps the sport and custom modes out of the areas.
    state.customizations = true;
    r.install(state);
    EXPECT_EQ(r.device->loadTmlSettings(tree), DEVICE_RESULT_OK);
    pt::ptree save = tree;
    save.put_child("tml.BinaryDataAreas", pt::ptree());
    save.put("sport_modes", "x");
    save.put("custom_modes", "y");
    // With Customizations present in the loaded settings, the save does not call
    // handleQVServiceCustomModes even though sport_modes and custom_modes are set.
    EXPECT_EQ(r.device->saveSettings(save), DEVICE_RESULT_OK);
    EXPECT_EQ(r.device->customModeConversions, 0);
    // Without the element in the tree they are converted.
    save.get_child("tml.DeviceSettings").erase("Customizations");
    EXPECT_EQ(r.device->saveSettings(save), DEVICE_RESULT_OK);
    EXPECT_EQ(r.device->customModeConversions, 1);
}

TEST(ZuntSettings, SaveTmlSettingsFillsEmptyRules)
{
    ZuntRig r;
    ASSERT_EQ(r.device->loadDescriptor(false), DEVICE_RESULT_OK);
    pt::ptree tree;
    tree.put("tml.DeviceSettings.Name", "Saved");
    // An empty Rules element is sent as a Rules element holding Id 0.
    tree.put_child("tml.DeviceSettings.Rules", pt::ptree());
    const pt::ptree before = tree;
    EXPECT_EQ(r.device->saveTmlSettings(tree), DEVICE_RESULT_OK);
    // Comparing against a copy shows that the save works on its own tree, not the caller's.
    EXPECT_EQ(tree, before) << "the caller's tree is not changed";
    const auto saved = r.sim().files().stream(Sim::SimStream::Settings);
    ASSERT_TRUE(saved);
    const std::string text = Sim::decodeZuntBlob(*saved);
    EXPECT_NE(text.find("<Name>Saved</Name>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Rules><Id>0</Id></Rules>"), std::string::npos) << text;

    // No settings: nothing sent.
    const std::size_t saves = r.count(17, 1);
    TestSupport::LogCapture capture;
    EXPECT_EQ(r.device->saveTmlSettings(pt::ptree()), DEVICE_RESULT_OK);
    EXPECT_EQ(r.count(17, 1), saves);
    EXPECT_TRUE(capture.contains("ZuntDevice::saveSettings: No settings available."));
}

TEST(ZuntSettings, LoadFlagsChooseTheParts)
{
    Sim::SimZuntState state;
    state.logBook = {{"2016-05-01T10:00:00", "false", 0, 10}};
    ZuntRig r(state);
    pt::ptree tree;
    // Flag 0 loads nothing: the tree stays empty and OK is returned.
    EXPECT_EQ(r.device->loadSettings(tree, 0), DEVICE_RESULT_OK);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(r.device->loadSettings(tree, ZuntDevice::kLoadTmlSettings | ZuntDevice::kLoadLogBook),
              DEVICE_RESULT_OK);
    EXPECT_TRUE(tree.get_child_optional("tml.DeviceSettings"));
    EXPECT_EQ(tree.get<std::string>("tml.DeviceLogBook.Summary.Entries.Entry.Time"), "2016-05-01T10:00:00");
    // Neither flag asks for the binary areas, so getTmlBinaryAreas is never called.
    EXPECT_EQ(r.device->areaReads, 0);

    // Points of interest that cannot be read do not end the load; the next step's result counts.
    r.device->poisResult = DEVICE_RESULT_NOT_VALID_DATA;
    // With the POIs alone, their result is the load's result.
    EXPECT_EQ(r.device->loadSettings(tree, ZuntDevice::kLoadPois), DEVICE_RESULT_NOT_VALID_DATA);
    // With binary areas after the POIs, the POIs' NOT_VALID_DATA gives way to the area step's OK.
    EXPECT_EQ(r.device->loadSettings(tree, ZuntDevice::kLoadPois | ZuntDevice::kLoadBinaryAreas),
              DEVICE_RESULT_OK);
    EXPECT_EQ(r.device->areaReads, 1);
    r.device->poisResult = DEVICE_RESULT_ERROR;
    // A plain ERROR from the POIs is what kLoadAll returns.
    EXPECT_EQ(r.device->loadSettings(tree, ZuntDevice::kLoadAll), DEVICE_RESULT_ERROR);
}

TEST(ZuntSettings, ProgressOfTheWholeLoad)
{
    ZuntRig r;
    std::vector<float> seen;
    // Each report is pushed to the vector passed as the context.
    r.device->setProgressCB([](void* context, Task::DeviceTask*,
                               float f) { static_cast<std::vector<float>*>(context)->push_back(f); },
                            &seen);
    pt::ptree tree;
    EXPECT_EQ(r.device->loadSettings(tree), DEVICE_RESULT_OK);
    ASSERT_FALSE(seen.empty());
    // The fractions must never go down, with 1e-6 allowed for float rounding.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i - 1], seen[i] + 1e-6f);
    }
    EXPECT_LE(seen.back(), 1.0f);
    // The three phases before the area phase are reported complete: 25 + 25 + 20 of 100.
    EXPECT_NEAR(seen.back(), 0.7f, 1e-5f);
}

TEST(ZuntProgress, PhasesMakeOneFraction)
{
    ZuntDevice::ProgressHandler h;
    std::vector<float> seen;
    h.setProgressCB(
        [](void* c, Task::DeviceTask*, float f) { static_cast<std::vector<float>*>(c)->push_back(f); },
        &seen);
    h.setTotal(1000);
    h.setNewPhase(600);
    h.progress(nullptr, 0.0f);
    h.progress(nullptr, 0.5f);
    h.progress(nullptr, 1.0f);
    h.setNewPhase(400);
    h.progress(nullptr, 0.5f);
    h.progress(nullptr, 1.0f);
    // The fraction is (earlier phases + f × phase) / total. Half of 600 out of 1000 gives 0.3 and
    // the full phase gives 0.6; half of the next 400 adds 0.2 for 0.8. The list expects one more
    // value than there are progress calls.
    const std::vector<float> expected = {0.0f, 0.3f, 0.6f, 0.6f, 0.8f, 1.0f};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_NEAR(seen[i], expected[i], 1e-6f) << i;

    // Phases beyond the total are capped; a total of 0 or no callback reports nothing.
    seen.clear();
    // 600 + 400 + 900 is more than the total of 1000, so the report is capped at 1.0.
    h.setNewPhase(900);
    h.progress(nullptr, 1.0f);
    EXPECT_FLOAT_EQ(seen.back(), 1.0f);
    seen.clear();
    h.setTotal(0);
    h.setNewPhase(10);
    h.progress(nullptr, 0.5f);
    EXPECT_TRUE(seen.empty());
    h.setTotal(10);
    // After reset, with a total set again, the test expects no report.
    h.reset();
    h.setTotal(10);
    h.progress(nullptr, 0.5f);
    EXPECT_TRUE(seen.empty());
}

// The device's point-of-interest name rule is the one the service's waypoint merge uses.
TEST(ZuntPoiNames, DeviceStaticsFollowTheWatchNameField)
{
    // Version 2.0.1 gets a 16-byte name buffer, so a name keeps at most 15 characters: "Lakeside
    // panorama" (17) becomes "Lakeside panora".
    EXPECT_EQ(ZuntDevice::poiBufferSize("2.0.1"), 16u);
    EXPECT_EQ(ZuntDevice::getShortPoiName("2.0.1", "Lakeside panorama"), "Lakeside panora");
    EXPECT_EQ(ZuntDevice::getShortPoiName("2.0.1", "Hut"), "Hut");
    EXPECT_EQ(ZuntDevice::getShortPoiName("2.0.1", "Lakeside panorama"),
              Vivoda::ZuntPoiNames::getShortPoiName("2.0.1", "Lakeside panorama"));
}

// The credentials through the device: read from the watch's element (empty texts when it has
// none), written as one path write of both fields.
TEST(ZuntCredentials, LoadAndSaveThroughTheDevice)
{
    Sim::SimZuntState state;
    state.userName = "runner";
    state.userKey = "K3yK3yK3yK3yK3";
    ZuntRig r(state);
    std::string user, key;
    ASSERT_EQ(r.device->loadQVCredentials(user, key), DEVICE_RESULT_OK);
    EXPECT_EQ(user, "runner");
    EXPECT_EQ(key, "K3yK3yK3yK3yK3");
    pt::ptree tree;
    ASSERT_EQ(r.device->loadQVCredentials(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<std::string>("tml.DeviceSettings.Personal.QoveloCredentials.UserName", ""), "runner");

    // For a state without credentials, both strings are set to empty, overwriting "u".
    r.install({});
    user = "u";
    ASSERT_EQ(r.device->loadQVCredentials(user, key), DEVICE_RESULT_OK);
    EXPECT_EQ(user, "");
    EXPECT_EQ(key, "");

    ASSERT_EQ(r.device->saveQVCredentials("walker", "ABCDEFGHIJKLMN"), DEVICE_RESULT_OK);
    const auto writes = r.pathWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find("<UserName>walker</UserName>"), std::string::npos) << writes[0];
    EXPECT_NE(writes[0].find("<UserKey>ABCDEFGHIJKLMN</UserKey>"), std::string::npos) << writes[0];
}

// The watch's own requests reach the application's callback through the device; without one
// (also after it was removed) the watch gets an error answer and nothing is called.
TEST(ZuntRequests, CallbackInstalledRemovedAndInstalledAgain)
{
    // The callback records isSet under a lock because taken() reads the list from the test thread.
    struct Owner {
        std::mutex mutex;
        std::vector<bool> calls;
        static bool callback(void* context, bool isSet, const std::string&, std::string&)
        {
            auto* self = static_cast<Owner*>(context);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->calls.push_back(isSet);
            return true;
        }
        std::vector<bool> taken()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
    } owner;
    ZuntRig r;
    r.device->start();
    // Sends one watch request with the given sub-id and a TML settings text, then waits up to 20 s
    // for the outcome. Sub-id 1 reaches the callback as isSet true and sub-id 0 as false.
    const auto ask = [&r](std::uint8_t subId) {
        Sim::SimWatchRequest request;
        request.subId = subId;
        request.message =
            Sim::encodeZuntTml("<tml><DeviceSettings><Volume>2</Volume></DeviceSettings></tml>");
        auto& requests = r.sim().watchRequests();
        return requests.waitFor(requests.send(request), std::chrono::seconds(20)).kind;
    };
    using Kind = Sim::SimRequestOutcome::Kind;

    // Before any callback is set, the watch gets an error answer.
    EXPECT_EQ(ask(1), Kind::Error);
    r.device->setRequestCallback(&Owner::callback, &owner);
    EXPECT_EQ(ask(1), Kind::Ack);
    EXPECT_EQ(owner.taken(), std::vector<bool>{true});
    // A null function removes the callback, even though the owner is still passed.
    r.device->setRequestCallback(nullptr, &owner);
    EXPECT_EQ(ask(0), Kind::Error);
    EXPECT_EQ(owner.taken().size(), 1u);
    r.device->setRequestCallback(&Owner::callback, &owner);
    EXPECT_NE(ask(0), Kind::Error);
    EXPECT_EQ(owner.taken(), (std::vector<bool>{true, false}));
}

// A TML text nested 100,000 levels deep (as a data-folder file handed to the restore could be)
// is refused with the nesting error; nothing reaches the watch.
TEST(ZuntTml, DeeplyNestedTextIsRefused)
{
    TestSupport::LogCapture log;
    ZuntRig r;
    // An opening tml tag followed by 100000 unclosed a tags; the nesting check must refuse it
    // before any write.
    std::string deep = "<tml>";
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_NE(r.device->setTmlData(deep), DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("XML nested deeper than 128 levels"));
    EXPECT_TRUE(r.pathWrites().empty());
}

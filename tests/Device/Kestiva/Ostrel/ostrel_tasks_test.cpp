// The settings and waypoint commands of message 11 against a scripted NSP port.
#include "Device/Kestiva/Ostrel/OstrelSettingsSet.h"
#include "Device/Kestiva/Ostrel/OstrelTasks.h"
#include "Device/Kestiva/Ostrel/OstrelWaypoints.h"
#include "tests/Tasks/TaskTestUtil.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Duraridev::Ostrel;
using namespace Task;
using namespace Task::NSP;
using TaskTest::answerTo;
using TaskTest::NspRig;

namespace
{

// Answers every request with `data` as its payload.
void answerWith(NspRig& rig, std::vector<std::uint8_t> data)
{
    // Each request gets a success answer whose payload is exactly data; the lambda holds its own
    // copy of data, so the script outlives the caller's vector.
    rig.port->setScript([data](const NspPacket& r) {
        NspPacket a = answerTo(r, true, static_cast<std::uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), a.data().begin());
        return std::vector<NspPacket>{a};
    });
}

} // namespace

// The read request is APP_CUSTOM sub 0 with no payload. A 188-byte answer is kept whole, a
// 100-byte one is padded with zeros, and a 200-byte one is cut to 188 and logs the failed size
// assertion.
TEST(OstrelTasks, ReadSettingsKeepsAtMostTheRecord)
{
    struct Case {
        std::size_t answer;
        bool assertLine;
    };
    for (const Case& c : {Case{188, false}, Case{100, false}, Case{200, true}}) {
        NspRig rig;
        TaskTest::LogCapture log;
        std::vector<std::uint8_t> data(c.answer);
        // Byte i holds i+1, so a zero in the output can only come from padding.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i + 1);
        answerWith(rig, data);
        NspTaskAppReadSettings<SettingsSet> task(rig.device.get());
        ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
        const auto request = rig.port->requests().at(0);
        EXPECT_EQ(request.getId(), NSP_MSG_ID_APP_CUSTOM);
        EXPECT_EQ(request.getSubId(), 0);
        EXPECT_EQ(request.getDataSize(), 0u);
        // Prefilled with 0xEE so any byte getData leaves unwritten would fail the check.
        std::vector<std::uint8_t> out(188, 0xEE);
        EXPECT_EQ(task.getData(out.data(), 188), 188u);
        for (std::size_t i = 0; i < 188; ++i)
            ASSERT_EQ(out[i], i < c.answer ? static_cast<std::uint8_t>(i + 1) : 0) << i;
        EXPECT_EQ(log.contains("'rPacket.getDataSize() <= sizeof(SettingsSetT)'"), c.assertLine);
    }
}

TEST(OstrelTasks, WriteSettingsSendsExactlyTheRecord)
{
    // The write uses sub 1, and its payload is exactly the 69-byte Legacy_1_5 record, whose last
    // byte sits at 68.
    NspRig rig;
    answerWith(rig, {});
    Legacy_1_5_SettingsSet set;
    set.bytes.fill(0x42);
    NspTaskAppWriteSettings<Legacy_1_5_SettingsSet> task(set, rig.device.get());
    ASSERT_EQ(task.runTask(), TASK_RESULT_OK);
    const auto request = rig.port->requests().at(0);
    EXPECT_EQ(request.getSubId(), 1);
    ASSERT_EQ(request.getDataSize(), 69u);
    EXPECT_EQ(request.data()[68], 0x42);
}

TEST(OstrelTasks, WaypointCommands)
{
    NspRig rig;
    // The count answer is a little-endian u32, so {7, 0, 0, 0} gives 7.
    answerWith(rig, {7, 0, 0, 0});
    NspTaskNumWaypoints<Waypoint> count(rig.device.get());
    ASSERT_EQ(count.runTask(), TASK_RESULT_OK);
    EXPECT_EQ(count.getAmount(), 7u);

    std::vector<std::uint8_t> answer(38, 0);
    for (std::size_t i = 4; i < 38; ++i)
        answer[i] = static_cast<std::uint8_t>(i);
    answerWith(rig, answer);
    // Index 513 is 0x0201, sent little-endian as data bytes 1 and 2 of a 38-byte sub-3 request;
    // the answer's first four bytes are skipped, so raw[0] is answer byte 4 and raw[33] is answer
    // byte 37.
    NspTaskGetWaypoint<Legacy_1_0::Waypoint> get(513, rig.device.get());
    ASSERT_EQ(get.runTask(), TASK_RESULT_OK);
    const auto request = rig.port->requests().back();
    EXPECT_EQ(request.getSubId(), 3);
    ASSERT_EQ(request.getDataSize(), 38u);
    EXPECT_EQ(request.data()[0], 1);
    EXPECT_EQ(request.data()[1], 2);
    EXPECT_EQ(request.data()[2], 0);
    EXPECT_EQ(get.getData().raw[0], 4);
    EXPECT_EQ(get.getData().raw[33], 37);

    Waypoint w;
    w.raw.fill(9);
    answerWith(rig, {});
    // Storing uses sub 5 with 55 bytes: byte 3 is 0 and the waypoint's raw bytes fill bytes 4
    // through 54.
    NspTaskSetWaypoint<Waypoint> set(w, rig.device.get());
    ASSERT_EQ(set.runTask(), TASK_RESULT_OK);
    const auto stored = rig.port->requests().back();
    EXPECT_EQ(stored.getSubId(), 5);
    ASSERT_EQ(stored.getDataSize(), 55u);
    EXPECT_EQ(stored.data()[3], 0);
    EXPECT_EQ(stored.data()[4], 9);
    EXPECT_EQ(stored.data()[54], 9);
}

TEST(OstrelTasks, ShortAnswersAreErrors)
{
    // A two-byte count answer and a 54-byte waypoint answer are too short; both tasks fail and
    // leave their results at zero.
    NspRig rig;
    answerWith(rig, {1, 2});
    NspTaskNumWaypoints<Waypoint> count(rig.device.get());
    EXPECT_EQ(count.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(count.getAmount(), 0u);
    answerWith(rig, std::vector<std::uint8_t>(54, 1));
    NspTaskGetWaypoint<Waypoint> get(0, rig.device.get());
    EXPECT_EQ(get.runTask(), TASK_RESULT_ERROR);
    EXPECT_EQ(get.getData().raw[0], 0);
}

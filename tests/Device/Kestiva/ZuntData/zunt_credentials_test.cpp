/*
 * Tests the Zunt credential store, satellite-data upload and request relay against a FakeZuntLink
 * that records each call, its arguments and its canned answers. Credentials travel as an encoded
 * property tree through one path write or one query. Each credentials test scans the captured log
 * for the sample user and key. Satellite files go to a named binary area, found in the device tree
 * or else read from the watch, as a write followed by a finalise. The relay tests drive a static
 * callback that casts its context pointer back to the owning object.
 */
#include "Common/FileUtil.h"
#include "Device/Kestiva/NspRequestHandler.h"
#include "Device/Kestiva/Zunt/ZuntCredentials.h"
#include "tests/Device/Kestiva/ZuntData/ZuntTestSupport.h"
#include "tests/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

using namespace ZuntTest;
using Zunt::ZuntCredentials;

namespace
{

// Sample credentials that expectNoSecret searches for in every captured log line, so they must
// stay distinctive strings.
const char* kUser = "runner@example.org";
const char* kKey = "K3yK3yK3yK3yK3";

// Builds the encoded answer a credentials query returns, with both fields set under the same keys
// the store reads.
Bytes credentialsAnswer(const std::string& user, const std::string& key)
{
    ptree t;
    t.put(ZuntCredentials::kQvUserNameKey, user);
    t.put(ZuntCredentials::kQvUserKeyKey, key);
    return encode(t);
}

// Checks every captured line, failure lines included, and prints the offending line when one
// matches.
void expectNoSecret(const TestSupport::LogCapture& log)
{
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find(kUser), std::string::npos) << line;
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
}

} // namespace

TEST(ZuntCredentials, SaveEncodesBothFieldsFromATree)
{
    TestSupport::LogCapture log;
    FakeZuntLink link;
    // Each successful save makes exactly one path write, so the later saves are found at
    // pathWrites[1] and [2].
    ASSERT_EQ(ZuntCredentials::saveQVCredentials(link, kUser, kKey), DEVICE_RESULT_OK);
    ASSERT_EQ(link.pathWrites.size(), 1u);
    const ptree written = decode(link.pathWrites[0]);
    EXPECT_EQ(written.get<std::string>(ZuntCredentials::kQvUserNameKey), kUser);
    EXPECT_EQ(written.get<std::string>(ZuntCredentials::kQvUserKeyKey), kKey);

    // Markup in a value is data, not markup.
    ASSERT_EQ(ZuntCredentials::saveQVCredentials(link, "a</UserName><x>", ""), DEVICE_RESULT_OK);
    // The value comes back verbatim because it goes through the tree encoder as text rather than
    // being pasted into the message.
    EXPECT_EQ(decode(link.pathWrites[1]).get<std::string>(ZuntCredentials::kQvUserNameKey),
              "a</UserName><x>");
    // Empty user and key are still written, not skipped.
    ASSERT_EQ(ZuntCredentials::saveQVCredentials(link, "", ""), DEVICE_RESULT_OK);
    EXPECT_EQ(decode(link.pathWrites[2]).get<std::string>(ZuntCredentials::kQvUserKeyKey), "");

    // A link timeout is passed through as DEVICE_RESULT_ERROR_TIMEOUT, and the failure log names
    // the operation without the values.
    link.pathResult = Task::TASK_RESULT_ERROR_TIMEOUT;
    EXPECT_EQ(ZuntCredentials::saveQVCredentials(link, kUser, kKey), DEVICE_RESULT_ERROR_TIMEOUT);
    EXPECT_TRUE(log.contains("ZuntDevice::saveQVCredentials: Failed to write"));
    expectNoSecret(log);
}

TEST(ZuntCredentials, LoadAsTextsAndAsTree)
{
    TestSupport::LogCapture log;
    FakeZuntLink link;
    link.pathAnswer = credentialsAnswer(kUser, kKey);
    // The outputs start non-empty so the test proves that a successful load overwrites both.
    std::string user = "u", key = "k";
    ASSERT_EQ(ZuntCredentials::loadQVCredentials(link, user, key), DEVICE_RESULT_OK);
    EXPECT_EQ(user, kUser);
    EXPECT_EQ(key, kKey);
    // A non-empty last query shows the load went out over the link.
    EXPECT_FALSE(link.lastQuery.empty());

    ptree tree;
    ASSERT_EQ(ZuntCredentials::loadQVCredentials(link, tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<std::string>(ZuntCredentials::kQvUserKeyKey), kKey);
    // stripCredentials reports whether it removed the credentials child; on the second call
    // nothing is left, so it returns false.
    EXPECT_TRUE(ZuntCredentials::stripCredentials(tree));
    EXPECT_FALSE(tree.get_child_optional(ZuntCredentials::kCredentialsKey));
    EXPECT_FALSE(ZuntCredentials::stripCredentials(tree));

    // An answer without the element: two empty texts.
    link.pathAnswer = encode([] {
        ptree t;
        t.put("tml.WayPoint.Name", "x");
        return t;
    }());
    // A decodable answer without the credential fields still succeeds and clears both outputs.
    ASSERT_EQ(ZuntCredentials::loadQVCredentials(link, user, key), DEVICE_RESULT_OK);
    EXPECT_EQ(user, "");
    EXPECT_EQ(key, "");

    // An answer that does not decode, and a failed read: the texts stay.
    user = "u";
    // Two bytes that do not decode into a tree give DEVICE_RESULT_NOT_VALID_DATA.
    link.pathAnswer = {'x', 'y'};
    EXPECT_EQ(ZuntCredentials::loadQVCredentials(link, user, key), DEVICE_RESULT_NOT_VALID_DATA);
    link.pathResult = Task::TASK_RESULT_ERROR;
    // key is already empty from the step before, so only user shows that the outputs stay
    // untouched when a load fails.
    EXPECT_EQ(ZuntCredentials::loadQVCredentials(link, user, key), DEVICE_RESULT_ERROR);
    EXPECT_EQ(user, "u");
    expectNoSecret(log);
}

TEST(ZuntCredentials, WithoutTheDescriptorNothingIsSent)
{
    FakeZuntLink link;
    // With an empty descriptor set, load and save both fail before any call reaches the link.
    link.descriptorSet = std::make_shared<BTML::TmlDescriptor>();
    std::string user, key;
    EXPECT_EQ(ZuntCredentials::loadQVCredentials(link, user, key), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(ZuntCredentials::saveQVCredentials(link, kUser, kKey), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(link.calls.empty());
}

TEST(ZuntSatelliteData, WritesAndFinalisesTheNamedArea)
{
    FakeZuntLink link;
    const Bytes file{1, 2, 3, 4};
    const std::string sum = Util::calcChecksum(file.data(), file.size());
    // The Glonass entry already holds this file's checksum, which is used below to show that a
    // match does not skip the upload.
    ptree deviceTree = rawAreas({{"GpsSGEE", 4096, 8, ""}, {"GlonassSGEE", 8192, 4, sum}});
    TestSupport::LogCapture log;

    ASSERT_EQ(ZuntCredentials::updateSgeeFile(link, deviceTree, file.data(), file.size(), "GpsSGEE"),
              DEVICE_RESULT_OK);
    EXPECT_EQ(link.calls, (std::vector<std::string>{"write 4096", "finalize 4096"}));
    EXPECT_EQ(link.writes[0].bytes, file);
    // The write goes out with a timeout of 30000 as the link receives it.
    EXPECT_EQ(link.writes[0].timeout, 30000u);
    EXPECT_EQ(link.finalizes[0].checksum, sum);
    EXPECT_TRUE(log.contains("ZuntDevice::updateSgeeFile: succeeded to location 4096"));

    // Equal content (the watch's checksum in lower case) is still written.
    std::string lower = sum;
    // Lower-casing the stored checksum checks that the comparison ignores case, since the log then
    // reports a match.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    deviceTree.get_child("tml.BinaryDataAreas").back().second.put("Checksum", lower);
    link.calls.clear();
    ASSERT_EQ(ZuntCredentials::updateSgeeFile(link, deviceTree, file.data(), file.size(), "GlonassSGEE"),
              DEVICE_RESULT_OK);
    EXPECT_TRUE(log.contains("ZuntDevice::updateSgeeFile: checksums matches"));
    EXPECT_EQ(link.calls.size(), 2u);
    // The device tree held the area list, so the watch was never asked for it.
    EXPECT_EQ(link.areaReads, 0);
}

// A file longer than its area: the area takes the file's first Size bytes, the finalise the
// whole file's checksum.
TEST(ZuntSatelliteData, ALongerFileFillsTheAreaUnderTheWholeFilesChecksum)
{
    FakeZuntLink link;
    const Bytes file{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const ptree deviceTree = rawAreas({{"GpsSGEE", 4096, 8, ""}});
    ASSERT_EQ(ZuntCredentials::updateSgeeFile(link, deviceTree, file.data(), file.size(), "GpsSGEE"),
              DEVICE_RESULT_OK);
    EXPECT_EQ(link.calls, (std::vector<std::string>{"write 4096", "finalize 4096"}));
    // The area Size is 8 and the file is 9 bytes, so the write carries the first 8 bytes while the
    // finalise checksum covers all 9.
    EXPECT_EQ(link.writes[0].bytes, Bytes(file.begin(), file.begin() + 8));
    EXPECT_EQ(link.finalizes[0].checksum, Util::calcChecksum(file.data(), file.size()));
}

TEST(ZuntSatelliteData, RefusedFilesAndAreas)
{
    const Bytes file(9, 1);
    struct Case {
        const char* what;
        ptree tree;
        DeviceResult want;
    };
    // An area at address 0 or of size 0 is refused before anything is written.
    const std::vector<Case> cases = {
        {"address 0", rawAreas({{"GpsSGEE", 0, 64, ""}}), DEVICE_RESULT_ERROR},
        {"size 0", rawAreas({{"GpsSGEE", 4096, 0, ""}}), DEVICE_RESULT_ERROR},
    };
    for (const Case& c : cases) {
        FakeZuntLink link;
        EXPECT_EQ(ZuntCredentials::updateSgeeFile(link, c.tree, file.data(), file.size(), "GpsSGEE"), c.want)
            << c.what;
        EXPECT_TRUE(link.writes.empty()) << c.what;
    }

    // No list in the device tree: read from the watch once, the device tree unchanged.
    FakeZuntLink link;
    // With no area list in the device tree, each update reads the list from the watch; this list
    // names only GlonassSGEE.
    link.areaBytes = areaMessage({{"GlonassSGEE", 8192, 64, ""}});
    const ptree empty;
    // GpsSGEE is missing from the watch's list, so the update fails after one area read.
    EXPECT_EQ(ZuntCredentials::updateSgeeFile(link, empty, file.data(), file.size(), "GpsSGEE"),
              DEVICE_RESULT_ERROR);
    EXPECT_EQ(link.areaReads, 1);
    EXPECT_EQ(ZuntCredentials::updateSgeeFile(link, empty, file.data(), file.size(), "GlonassSGEE"),
              DEVICE_RESULT_OK);
    // The second call reads the list again instead of keeping the first answer, and the const
    // device tree is never filled in.
    EXPECT_EQ(link.areaReads, 2);
    EXPECT_TRUE(empty.empty());

    // A failed write is not finalised.
    link.failingWrites = {8192};
    // The write to 8192 fails; with the call list cleared, the check below shows no finalise
    // follows it.
    link.calls.clear();
    EXPECT_EQ(ZuntCredentials::updateSgeeFile(link, empty, file.data(), file.size(), "GlonassSGEE"),
              DEVICE_RESULT_ERROR);
    EXPECT_EQ(link.calls, (std::vector<std::string>{"write 8192"}));
}

namespace
{

struct Owner {
    int calls = 0;
    // The relay hands the Owner pointer back as context, and the reply prefix shows whether the
    // request came in as a set or a get.
    static bool answer(void* context, bool isSet, const std::string& request, std::string& response)
    {
        auto* self = static_cast<Owner*>(context);
        ++self->calls;
        response = std::string(isSet ? "set:" : "get:") + request;
        return true;
    }
};

} // namespace

TEST(ZuntRequestRelay, InstallsAndRemovesTheCallback)
{
    NspRequestHandler handler;
    Zunt::ZuntRequestRelay relay;
    Owner owner;
    std::string response;
    // With no callback installed, the relay answers nothing and returns false.
    EXPECT_FALSE(relay.handleNspRequest(false, "<a/>", response));

    relay.setRequestCallback(handler, &Owner::answer, &owner);
    // nspRequestCB is the static entry point that takes the relay itself as context and forwards
    // to the installed callback.
    EXPECT_TRUE(Zunt::ZuntRequestRelay::nspRequestCB(&relay, true, "<b/>", response));
    EXPECT_EQ(response, "set:<b/>");
    EXPECT_EQ(owner.calls, 1);

    // A null callback uninstalls the previous one: requests fail and the owner's count stays at 1.
    relay.setRequestCallback(handler, nullptr, &owner);
    EXPECT_FALSE(Zunt::ZuntRequestRelay::nspRequestCB(&relay, false, "<c/>", response));
    EXPECT_EQ(owner.calls, 1);
    // Reinstalling the callback restores forwarding through handleNspRequest too.
    relay.setRequestCallback(handler, &Owner::answer, &owner);
    EXPECT_TRUE(relay.handleNspRequest(false, "<d/>", response));
    EXPECT_EQ(response, "get:<d/>");
}

// The screen test and the factory and self-test commands: against the NSP simulator's watch
// (display buffers, service tests, serial number, self-test text) and an in-memory ZAR device
// (EEPROM records).
#include "zib/FactoryCommands.h"
#include "zib/Options.h"
#include "zib/ScreenTest.h"

#include "tests/zib/ZibTestUtil.h"

#include "tests/Device/Kestiva/WatchRig.h"
#include "tests/Device/NspDeviceRig.h"
#include "tests/sim/NspSimFaults.h"

#include <sstream>

using namespace ZibTest;

namespace factory_screen_test
{

// Standard input replaced by `text` for the object's lifetime.
class StdinFrom
{
  public:
    // mIn is declared before mOld, so it is built first and its buffer exists when mOld's
    // initializer swaps it into std::cin; swapping the two declarations would hand std::cin a
    // buffer that is not yet constructed.
    explicit StdinFrom(const std::string& text) : mIn(text), mOld(std::cin.rdbuf(mIn.rdbuf())) {}
    // The destructor body runs before mIn is destroyed, so std::cin gets its old buffer back while
    // the string buffer is still alive.
    ~StdinFrom() { std::cin.rdbuf(mOld); }

  private:
    std::istringstream mIn;
    std::streambuf* mOld;
};

// Assigns `result` inside the capture and returns everything `f` printed, so a test can check both
// the return code and the exact console text of one command.
template <class F> std::string output(F&& f, int& result)
{
    testing::internal::CaptureStdout();
    result = f();
    return testing::internal::GetCapturedStdout();
}

class WatchCommands : public FrontEndTest
{
  protected:
    DeviceTest::NspDeviceRig rig;
    std::shared_ptr<EndDevice> device;

    // notificationID and devserialNumber are globals shared by the commands, so each test starts
    // with them empty rather than with a previous test's values.
    void SetUp() override
    {
        FrontEndTest::SetUp();
        device = std::make_shared<WatchTest::TestWatch>(rig.host, 1024 * 1024);
        makeCurrent(device);
        notificationID.clear();
        devserialNumber.clear();
    }
    // screentestTmlService is a global callback; a test that set it to a lambda capturing locals
    // must not leave it set for later tests.
    void TearDown() override
    {
        screentestTmlService = nullptr;
        notificationID.clear();
        devserialNumber.clear();
        releaseDevices();
        device.reset();
        FrontEndTest::TearDown();
    }
    Sim::NspSimDevice& sim() { return rig.sim.device(); }
};

// Byte i is (i * 13 + 1) truncated to a char, e.g. i = 0 gives 1 and i = 20 gives 261, stored as
// 5, so neighbouring 128-byte buffers hold different bytes.
std::string picture(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 13 + 1);
    return s;
}

// 2100 input bytes, but only 16 buffers of 128 (2048 bytes) are sent; buffer k must equal input
// bytes k*128 to k*128+127, and the last 52 bytes go nowhere.
TEST_F(WatchCommands, ScreenTestSendsSixteenBuffersOfTheFirst2048Bytes)
{
    const std::string input = picture(2100);
    StdinFrom in(input);
    int r = 1;
    EXPECT_EQ(output([] { return screentest(); }, r), "\nReading from stdin..Sending display data...Done.\n");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(sim().isDisplayCaptured());
    EXPECT_TRUE(sim().files().isScreenLocked());
    const auto buffers = sim().files().displayBuffers();
    ASSERT_EQ(buffers.size(), 16u);
    for (const auto& [index, bytes] : buffers) {
        ASSERT_LT(index, 16);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), input.substr(std::size_t(index) * 128, 128))
            << int(index);
    }
}

// Empty input still yields all 16 buffers, each 128 zero bytes, and quiet suppresses every line of
// progress text.
TEST_F(WatchCommands, ScreenTestOfEmptyInputSendsZerosAndIsSilentWhenQuiet)
{
    StdinFrom in("");
    quiet = 1;
    int r = 1;
    EXPECT_EQ(output([] { return screentest(); }, r), "");
    EXPECT_EQ(r, 0);
    const auto buffers = sim().files().displayBuffers();
    ASSERT_EQ(buffers.size(), 16u);
    for (const auto& [index, bytes] : buffers)
        EXPECT_EQ(bytes, Bytes(128, 0)) << int(index);
}

TEST_F(WatchCommands, ScreenTestStopsAtAFailedCaptureBeforeLocking)
{
    StdinFrom in("abc");
    // The fault makes the first request fail; the test then checks that the request later sent by
    // screentest_clear was not sent, and that no display buffer arrived.
    sim().setFaults(Sim::parseFaultScript("id=10 sub=0 error=failed"));
    int r = 0;
    EXPECT_EQ(output([] { return screentest(); }, r), "\nReading from stdin..\nError: TASK_RESULT_ERROR\n\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sim().requestCount(11, 28), 0u);
    EXPECT_TRUE(sim().files().displayBuffers().empty());

    // Once the faults are cleared, screentest_clear sends that request exactly once and returns 0.
    sim().clearFaults();
    EXPECT_EQ(screentest_clear(), 0);
    EXPECT_EQ(sim().requestCount(11, 28), 1u);
}

TEST_F(WatchCommands, NotificationPathBuildsTheDocumentWithAnEscapedId)
{
    std::string picture(2048, '\0');
    picture[0] = '\x07';
    picture[2047] = '\xFF';
    StdinFrom in(picture);
    // Each of the five special characters must come out as its XML entity in the Id element, in
    // the order given.
    notificationID = "7<&>\"'";
    std::string sent;
    screentestTmlService = [&](const std::string& tml) {
        sent = tml;
        return 0;
    };
    int r = 1;
    EXPECT_EQ(output([] { return screentest_sendimage(); }, r), "Reading from stdin..Creating tml...Done.\n");
    EXPECT_EQ(r, 0);
    const std::string head =
        "<tml><UserNotification><Id>7&lt;&amp;&gt;&quot;&apos;</Id><Bitmap><Size>2048</Size>"
        "<Data>7</Data><Data>0</Data>";
    EXPECT_EQ(sent.substr(0, head.size()), head);
    // Bytes are written as unsigned decimals: '\x07' gives 7 and '\xFF' gives 255, not -1.
    const std::string tail = "<Data>0</Data><Data>255</Data></Bitmap></UserNotification></tml>";
    ASSERT_GE(sent.size(), tail.size());
    EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);
    // One Data element for each of the 2048 picture bytes.
    std::size_t count = 0;
    for (std::size_t at = sent.find("<Data>"); at != std::string::npos; at = sent.find("<Data>", at + 1))
        ++count;
    EXPECT_EQ(count, 2048u);
    EXPECT_EQ(sim().requestCount(10, 8), 0u) << "nothing goes to the display";

    // Without a device service the result is -1, "Done." all the same.
    screentestTmlService = nullptr;
    StdinFrom again("");
    EXPECT_EQ(output([] { return screentest_sendimage(); }, r), "Reading from stdin..Creating tml...Done.\n");
    EXPECT_EQ(r, -1);
}

TEST_F(WatchCommands, TestStartersReportAndReturnTheOutcome)
{
    struct Case {
        int (*run)();
        std::uint8_t sub;
        const char* message;
    };
    // Each starter is run three times: once with no fault (one request with its sub-number), once
    // with that sub-number unsupported, and once with every request of id 11 failing.
    for (const Case& c : {Case{start_service_tests, 31, "Starting service tests in the device..."},
                          Case{start_flash_test, 34, "Starting flash test in the device..."},
                          Case{start_flash_random_test, 35, "Starting flash random test in the device..."}}) {
        // Both settings are reset at the top of the loop because the previous case left a fault
        // script in place.
        sim().watch().setUnsupported({});
        sim().clearFaults();
        int r = 1;
        EXPECT_EQ(output(c.run, r), std::string(c.message) + "\nDone.\n");
        EXPECT_EQ(r, 0);
        EXPECT_EQ(sim().requestCount(11, c.sub), 1u);

        sim().watch().setUnsupported({c.sub});
        EXPECT_EQ(output(c.run, r), std::string(c.message) + "\nFeature not supported.\n");
        EXPECT_EQ(r, -1);

        sim().watch().setUnsupported({});
        sim().setFaults(Sim::parseFaultScript("id=11 error=failed"));
        EXPECT_EQ(output(c.run, r), std::string(c.message) + "\nFailed: -1\n");
        EXPECT_EQ(r, -1);
    }
}

TEST_F(WatchCommands, SerialNumberReadIsWrittenBackAndTheWriteKeeps15Characters)
{
    // The read stores the serial in devserialNumber, and the write sends that global back,
    // replacing "OTHER" on the watch.
    sim().watch().setSerial("ABC123456789012");
    int r = 1;
    EXPECT_EQ(output([] { return read_devserialnumber(); }, r), "Serial: ABC123456789012\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(devserialNumber, "ABC123456789012");
    sim().watch().setSerial("OTHER");
    EXPECT_EQ(output([] { return write_devserialnumber(); }, r), "\nDone.\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim().watch().serial(), "ABC123456789012");

    // A 20-character serial is cut to its first 15 characters when written.
    devserialNumber = "12345678901234567890";
    quiet = 1;
    EXPECT_EQ(output([] { return write_devserialnumber(); }, r), "");
    EXPECT_EQ(sim().watch().serial(), "123456789012345");

    quiet = 0;
    sim().setFaults(Sim::parseFaultScript("id=11 sub=30 error=failed"));
    EXPECT_EQ(output([] { return read_devserialnumber(); }, r), "\nError: TASK_RESULT_ERROR\n\n");
    EXPECT_EQ(r, -1);
}

// Even with quiet set, the self-test text is printed, and it is appended to `results` rather than
// replacing it.
TEST_F(WatchCommands, SelfTestResultsArePrintedEvenWhenQuiet)
{
    sim().watch().setSelfTestResults("flash: ok\nsensor: ok");
    quiet = 1;
    std::string results = "before;";
    int r = 1;
    EXPECT_EQ(output([&] { return get_selftest_results(results); }, r), "flash: ok\nsensor: ok\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(results, "before;flash: ok\nsensor: ok");
}

// A device of another family is refused by each command in its own way; write_devserialnumber with
// an empty devserialNumber prints nothing and returns 0.
TEST_F(WatchCommands, OtherFamiliesAreRefused)
{
    auto dive = std::make_shared<MemoryDevice>("Vk2", 5);
    makeCurrent(dive);
    int r = 0;
    EXPECT_EQ(output([] { return start_service_tests(); }, r), "Invalid device family: Vk2\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(output([] { return read_devserialnumber(); }, r),
              "\nError: Operation not supported in the device.\n");
    EXPECT_EQ(r, -1);
    std::string results;
    EXPECT_EQ(output([&] { return get_selftest_results(results); }, r), "Not supported family");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(output([] { return write_devserialnumber(); }, r), "");
    EXPECT_EQ(r, 0);
}

// The command checks the device protocol before writing, so no request with id 6 reaches the
// watch.
TEST_F(WatchCommands, ZarCommandsRefuseADeviceOfAnotherProtocol)
{
    int r = 0;
    EXPECT_EQ(output([] { return setSerial(12345678); }, r),
              "Failed: command requires device protocol PROTOCOL_ZAR, device uses PROTOCOL_NSP\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sim().requestCount(6), 0u) << "no EEPROM write";
}

TEST(SerialRecord, DigitPairsAndCheckByte)
{
    // The serial's decimal digit pairs 12, 34, 56, 78 become bytes 0x0C, 0x22, 0x38, 0x4E; both
    // expected check bytes equal the XOR of those four bytes with 4 (12^34^56^78 = 88, 88^4 = 92 =
    // 0x5C; for zero, 4).
    EXPECT_EQ(serialRecord(12345678), (std::array<std::uint8_t, 5>{0x0C, 0x22, 0x38, 0x4E, 0x5C}));
    EXPECT_EQ(serialRecord(0), (std::array<std::uint8_t, 5>{0, 0, 0, 0, 4}));
    EXPECT_EQ(serialRecordAddress("Vk2"), 35u);
    for (const char* f : {"VK", "Vk7m", "Vk2e", "Vk2r", "Vk5e"})
        EXPECT_EQ(serialRecordAddress(f), 36u) << f;
}

class ZarFactory : public FrontEndTest
{
  protected:
    // The family name "Vk2" places the serial record at EEPROM address 35, as checked in
    // SerialRecord.
    std::shared_ptr<MemoryDevice> zar = std::make_shared<MemoryDevice>("Vk2", 5);
    void SetUp() override
    {
        FrontEndTest::SetUp();
        // Filling the EEPROM with 0xAA makes every byte a command writes stand out from the
        // untouched ones.
        zar->eeprom.assign(512, 0xAA);
        makeCurrent(zar);
    }
};

TEST_F(ZarFactory, EepromRecordsGoToTheirAddresses)
{
    int r = 1;
    EXPECT_EQ(output([] { return setSerial(12345678); }, r), "\nDone.\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Bytes(zar->eeprom.begin() + 35, zar->eeprom.begin() + 40),
              (Bytes{0x0C, 0x22, 0x38, 0x4E, 0x5C}));

    // A "Vk2e" device takes the record one byte later, at 36..40, and quiet removes the "Done."
    // text.
    auto second = std::make_shared<MemoryDevice>("Vk2e", 5);
    second->eeprom.assign(512, 0);
    makeCurrent(second);
    quiet = 1;
    EXPECT_EQ(output([] { return setSerial(12345678); }, r), "");
    EXPECT_EQ(Bytes(second->eeprom.begin() + 36, second->eeprom.begin() + 41),
              (Bytes{0x0C, 0x22, 0x38, 0x4E, 0x5C}));

    // Cases run in order on one device: value 1 writes FF FF FF to 280..282, while 0 and 2 both
    // write 00 00 02, overwriting the earlier bytes.
    for (const auto& [value, bytes] : std::vector<std::pair<std::uint16_t, Bytes>>{
             {1, {0xFF, 0xFF, 0xFF}}, {0, {0x00, 0x00, 0x02}}, {2, {0x00, 0x00, 0x02}}}) {
        EXPECT_EQ(setMagCTO(value), 0);
        EXPECT_EQ(Bytes(second->eeprom.begin() + 280, second->eeprom.begin() + 283), bytes) << value;
    }
}

TEST_F(ZarFactory, EepromWriteFailureIsReportedEvenWhenQuiet)
{
    zar->eeprom.assign(100, 0); // address 280 lies outside
    // The write error is printed despite quiet, and the command returns -1.
    quiet = 1;
    int r = 0;
    EXPECT_EQ(output([] { return setMagCTO(1); }, r), "\nError: DEVICE_RESULT_NOT_VALID_DATA\n");
    EXPECT_EQ(r, -1);
}

} // namespace factory_screen_test

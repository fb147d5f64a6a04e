// SGEE files: device buffers, issue dates, names and download addresses.
#include "SGEE/Sgee.h"

#include "Main/Vermila.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace
{

// Gives each test its own scratch directory, with the zib_sgee_ prefix, through the shared test
// support.
class TempDir : public TestSupport::TempDir
{
  public:
    TempDir() : TestSupport::TempDir("zib_sgee_") {}
};

void writeFile(const std::string& path, const std::vector<unsigned char>& data)
{
    TestSupport::writeFileBytes(path, data);
}

} // namespace

// readSGEEFile puts a four-byte length in front of the file's bytes, least significant byte first.
// An empty file therefore yields four zero bytes, and 70000, which is 0x11170, yields 70 11 01 00
// before the copied data.
TEST(Sgee, DeviceBuffers)
{
    TempDir dir;
    boost::scoped_array<unsigned char> buffer;
    // Starting at 99 shows that the empty case writes the size rather than leaving it as it was.
    unsigned int size = 99;

    writeFile(dir.file("empty"), {});
    ASSERT_TRUE(Util::readSGEEFile(dir.file("empty"), buffer, size));
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(buffer[0] | buffer[1] | buffer[2] | buffer[3], 0);

    std::vector<unsigned char> big(70000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    writeFile(dir.file("big"), big);
    ASSERT_TRUE(Util::readSGEEFile(dir.file("big"), buffer, size));
    ASSERT_EQ(size, 70004u);
    EXPECT_EQ(buffer[0], 0x70);
    EXPECT_EQ(buffer[1], 0x11);
    EXPECT_EQ(buffer[2], 0x01);
    EXPECT_EQ(buffer[3], 0x00);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), buffer.get() + 4));

    // A failed read sets size to zero but keeps the buffer that holds the previous result.
    unsigned char* before = buffer.get();
    EXPECT_FALSE(Util::readSGEEFile(dir.file("missing"), buffer, size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer.get(), before);
    // A directory opens but yields no bytes: a short read is refused, not passed on.
    EXPECT_FALSE(Util::readSGEEFile(dir.path().string(), buffer, size));
    EXPECT_EQ(size, 0u);
}

TEST(Sgee, IssueDates)
{
    // The four length bytes come first, so file offset 6 lands at buffer offset 10. The later
    // cases show that buffer offset 12 is the month and offset 13 the day.
    std::vector<unsigned char> file = {0, 0, 0, 0, 0, 0, 0x07, 0xE1, 0x02, 0x15, 0xAA};
    std::vector<unsigned char> buffer(4);
    buffer.insert(buffer.end(), file.begin(), file.end());
    EXPECT_EQ(Util::getSgeeDate(buffer.data(), buffer.size()), boost::gregorian::date(2017, 2, 21));

    // With a length of 13, the day byte at offset 13 lies outside the buffer, so the read throws
    // instead of going past it.
    EXPECT_THROW(Util::getSgeeDate(buffer.data(), 13), std::out_of_range);
    buffer[12] = 13; // month 13
    EXPECT_THROW(Util::getSgeeDate(buffer.data(), buffer.size()), std::out_of_range);
    buffer[12] = 2;
    buffer[13] = 30; // 30 February
    EXPECT_THROW(Util::getSgeeDate(buffer.data(), buffer.size()), std::out_of_range);
}

TEST(Sgee, NamesAndAddresses)
{
    TempDir dir;
    Vermila::setDataDirectory(dir.path().string());
    EXPECT_EQ(Util::getGpsSgeeFilename(), boost::filesystem::path(dir.file("sgee.7d")));
    EXPECT_EQ(Util::getGlonassSgeeFilename(), boost::filesystem::path(dir.file("glonass.7d")));
    // The key goes into the query unencoded, so an ampersand in it stays as it stands.
    EXPECT_EQ(Util::getSgeeUrl("https://B", "K&1"), "https://B/devices/gpsorbit/binary?appkey=K&1");
    EXPECT_EQ(Util::getGlonassUrl("https://B", "K"), "https://B/devices/glonassorbit/binary?appkey=K");
}

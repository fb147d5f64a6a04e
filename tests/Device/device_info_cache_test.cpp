// The cache that the matching attempts of one device lookup share.

#include "Device/DeviceInfoCache.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{

TEST(DeviceInfoCacheTest, ResetRestoresConstructionValues)
{
    DeviceInfoCache cache;
    EXPECT_FALSE(cache.valid);
    EXPECT_FALSE(cache.deviceInfo);
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>();
    cache.className = "Ostrel";
    cache.connectionId = 0x1234;
    cache.reset();
    EXPECT_FALSE(cache.valid);
    EXPECT_FALSE(cache.deviceInfo);
    EXPECT_EQ(cache.className, "");
    EXPECT_EQ(cache.connectionId, 0);
}

} // namespace

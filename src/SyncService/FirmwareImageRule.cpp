/*
 * Checks a downloaded image in a fixed order and stops at the first failure with its reason. The
 * order is: data present and at least the start block, at most the maximum size, a 64-character
 * expected digest, then a case-insensitive match with Util::calcChecksum. The checksum is
 * therefore never computed on an image that fails an earlier check.
 */
#include "SyncService/FirmwareImageRule.h"

#include "Common/FileUtil.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Vermila
{

bool acceptFirmwareImage(const std::uint8_t* data, std::size_t size, const std::string& expectedSha256,
                         std::string& reason)
{
    if (!data || size < kFirmwareStartBlock) {
        reason = "image of " + std::to_string(size) + " bytes is shorter than its start block";
        return false;
    }
    if (size > kMaxFirmwareImage) {
        reason = "image of " + std::to_string(size) + " bytes exceeds " + std::to_string(kMaxFirmwareImage);
        return false;
    }
    if (expectedSha256.size() != 64) {
        reason = "the firmware record states no SHA-256";
        return false;
    }
    const std::string actual = Util::calcChecksum(data, static_cast<unsigned long>(size));
    if (!boost::algorithm::iequals(actual, expectedSha256)) {
        reason = "SHA-256 differs from the firmware record";
        return false;
    }
    return true;
}

} // namespace Vermila

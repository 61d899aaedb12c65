// The driver's pool tags: their characters, and one tag for each kind of block.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>

#include "platform/pool_tags.h"

namespace {

TEST(PoolTagsTest, EachKindOfBlockHasItsOwnTagInMemoryOrder) {
    struct {
        ULONG Tag;
        const char* Characters;
    } const tags[] = {
        // clang-format off
        {kPoolTagCaptureFilter, "ShCp"},      {kPoolTagDescriptorCopy, "ShCa"},
        {kPoolTagRegistryQuery, "Qger"},      {kPoolTagRgb24Store, "BGRA"},
        {kPoolTagI420Store, "VUYI"},          {kPoolTagPicturePath, "IPkp"},
        {kPoolTagCustomPictureRgb24, "42xx"}, {kPoolTagCustomPictureI420, "21xx"},
        // clang-format on
    };
    std::set<ULONG> distinct;
    for (const auto& t : tags) {
        // A little-endian ULONG holds the first character in its lowest byte.
        EXPECT_EQ(std::memcmp(&t.Tag, t.Characters, 4), 0) << t.Characters;
        distinct.insert(t.Tag);
    }
    EXPECT_EQ(distinct.size(), std::size(tags));
    EXPECT_EQ(kPoolTagCaptureFilter, 0x70436853u);  // 'S' 0x53 in the lowest byte
}

}  // namespace

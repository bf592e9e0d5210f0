// The exported function table.
#include <gtest/gtest.h>

#include "core/quibra_int.h"

TEST(Api, VersionOneGivesTheTable) {
  const qb_api *api = quibra_get_api(1);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->abi_version, 1u);
  EXPECT_EQ(api->struct_size, 168u);
  EXPECT_EQ(api->abi(), 1u);
  EXPECT_EQ(quibra_get_api(1), api);
}

TEST(Api, OtherVersionsGiveNull) {
  for (int32_t v : {0, 2, -1}) EXPECT_EQ(quibra_get_api(v), nullptr) << v;
}

TEST(Api, BuiltinsAreRegisteredBeforeEveryTest) {
  EXPECT_EQ(qb_codec_available(QB_CODEC_IDENTITY), 1);
}

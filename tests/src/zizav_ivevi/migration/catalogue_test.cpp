// The catalogue of the older version's storage places, against the page's own list, and against
// the store's key-to-role table (which orders a run's items and checks its artifacts): the same
// keys at the same positions with the same roles.
#include "vl/test/migration/inventory.hpp"

#include "vl/migration/catalogue.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

namespace mig = vl::migration;
namespace fx = vl::migration::testing;

TEST(LegacyCatalogue, OrderKindsRolesAndDestinations) {
  ASSERT_EQ(mig::LEGACY_SOURCES.size(), fx::CATALOGUE.size());
  for (std::size_t i = 0; i < fx::CATALOGUE.size(); ++i) {
    const auto& want = fx::CATALOGUE[i];
    const auto& got = mig::LEGACY_SOURCES[i];
    EXPECT_EQ(got.key, want.key) << i;
    EXPECT_EQ(got.storage_kind, want.storage_kind) << i;
    EXPECT_EQ(got.role, want.role) << i;
    EXPECT_EQ(got.proposed_destination, want.proposed_destination) << i;
    EXPECT_EQ(got.label, want.label) << i;
    EXPECT_EQ(mig::legacy_source_position(want.key), i);
  }
  for (std::string_view other : {"", "vl-vastu", "vl-vastu-floorplan ", "VL-VASTU-PLAN", "indexeddb:veloran-vastu"}) {
    EXPECT_FALSE(mig::legacy_source_position(other)) << other;
  }
}

TEST(LegacyCatalogue, TheStoresTableAgrees) {
  for (std::size_t i = 0; i < mig::LEGACY_SOURCES.size(); ++i) {
    auto role = vl::store::legacy_source_role(mig::LEGACY_SOURCES[i].key);
    ASSERT_TRUE(role) << mig::LEGACY_SOURCES[i].key;
    EXPECT_EQ(role->index, i);
    EXPECT_EQ(role->role, mig::LEGACY_SOURCES[i].role) << i;
  }
  // Nothing beyond the catalogue: every key the store knows is one of its keys.
  for (std::string_view other : {"", "vl-vastu", "vl-vastu-floorplan ", "VL-VASTU-PLAN", "indexeddb:veloran-vastu"}) {
    EXPECT_FALSE(vl::store::legacy_source_role(other)) << other;
  }
}

}  // namespace

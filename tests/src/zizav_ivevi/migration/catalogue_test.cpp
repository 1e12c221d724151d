// The catalogue of the older version's storage places against the page's own list, and the
// inventory read in the store's order with the store's roles (the store sorts a run's items and
// checks its report and artifacts by them).
#include "vl/test/migration/inventory.hpp"

#include "vl/migration/catalogue.hpp"
#include "vl/migration/inventory.hpp"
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
    auto place = vl::store::legacy_source_role(want.key);
    ASSERT_TRUE(place) << want.key;
    EXPECT_EQ(place->index, i);
    EXPECT_EQ(place->role, want.role) << i;
  }
  // Nothing beyond the catalogue: exact bytes only.
  for (std::string_view other : {"", "vl-vastu", "vl-vastu-floorplan ", "VL-VASTU-PLAN", "indexeddb:veloran-vastu"}) {
    EXPECT_FALSE(vl::store::legacy_source_role(other)) << other;
  }
}

// The store's table agrees with what the migration hands on: the inventory's present sources come in
// the store's places with the store's roles, as a run's items and report must.
TEST(LegacyCatalogue, TheStoresTableAgrees) {
  // Every source present: each web-storage value unreadable as UTF-16 (malformed whatever its key
  // parses), the IndexedDB capture valid.
  fx::InventoryFixture f;
  for (const fx::CatalogueRow& row : fx::CATALOGUE) {
    if (row.storage_kind == "LOCAL_STORAGE") f.stored_bytes(row.key, fx::utf16le_units({0xD800}), fx::malformed());
  }
  f.capture("data:image/png;base64,AA==");
  const vl::json::Document doc = f.document();
  auto inventory = mig::build_legacy_inventory(doc, fx::snapshot_checksum(doc));
  ASSERT_TRUE(inventory) << inventory.error().code_name();
  ASSERT_EQ(inventory->present_sources.size(), fx::CATALOGUE.size());
  for (std::size_t i = 0; i < fx::CATALOGUE.size(); ++i) {
    const mig::PresentSource& source = inventory->present_sources[i];
    EXPECT_EQ(source.source_key, fx::CATALOGUE[i].key) << i;
    EXPECT_EQ(source.role, fx::CATALOGUE[i].role) << i;
    auto place = vl::store::legacy_source_role(source.source_key);
    ASSERT_TRUE(place) << source.source_key;
    EXPECT_EQ(place->index, i);
    EXPECT_EQ(source.role, place->role) << i;
  }
}

}  // namespace

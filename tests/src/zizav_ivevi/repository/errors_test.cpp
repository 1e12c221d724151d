/*
 * Checks the repository's fixed error surface. Each error code becomes a two-member JSON object
 * with a set message, the lock state becomes a one-member object, and a store failure maps to a
 * repository code by its kind alone.
 */
#include "vl/spatial/repository/errors.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::spatial {
namespace {

TEST(RepositoryErrors, ErrorObjectsCarryOnlyCodeAndFixedMessage) {
  // Each pair holds a code and the exact compact text expected, so key order and spacing are part
  // of what is checked.
  const std::vector<std::pair<SpatialRepositoryError, std::string>> cases = {
      {LOCKED, R"({"code":"LOCKED","message":"spatial repository is locked"})"},
      {CONFLICT, R"({"code":"CONFLICT","message":"spatial repository conflict"})"},
      {VALIDATION, R"({"code":"VALIDATION","message":"spatial repository request is invalid"})"},
      {INTEGRITY, R"({"code":"INTEGRITY","message":"spatial repository integrity check failed"})"},
      {RECOVERY_FAILED, R"({"code":"RECOVERY_FAILED","message":"spatial repository recovery failed"})"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(write_repository_error(error), text);
    // The text is read back and its members counted, which shows the object holds only code and
    // message.
    auto parsed = json::read_json(write_repository_error(error));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 2u);
  }
}

TEST(RepositoryErrors, StatusAnswers) {
  // true reads as an unlocked repository and false as a locked one.
  EXPECT_EQ(write_repository_state(true), R"({"state":"UNLOCKED"})");
  EXPECT_EQ(write_repository_state(false), R"({"state":"LOCKED"})");
}

TEST(RepositoryErrors, StoreErrorsMapByKindAlone) {
  using store::StoreErrorKind;
  // NotFound maps to VALIDATION and Storage to INTEGRITY, so these five store kinds reach only
  // three repository codes.
  const std::vector<std::pair<StoreErrorKind, SpatialRepositoryError>> cases = {
      {StoreErrorKind::Validation, VALIDATION}, {StoreErrorKind::NotFound, VALIDATION},
      {StoreErrorKind::Conflict, CONFLICT},     {StoreErrorKind::Integrity, INTEGRITY},
      {StoreErrorKind::Storage, INTEGRITY},
  };
  for (const auto& [kind, code] : cases) {
    EXPECT_EQ(map_store_error_kind(kind), code);
    // The store's message and details never change the answer.
    store::ErrorDetail detail;
    // A storage-level code is attached as detail, to show that detail cannot pull the answer away
    // from the kind's mapping.
    detail.sqlite_code = "SQLITE_CORRUPT";
    auto error = store::StoreError::with_detail(store::StoreError::make(kind, "local store error"), detail);
    EXPECT_EQ(map_store_error(error), code);
  }
  // The conflict helper's error maps by its kind as well, here to CONFLICT.
  EXPECT_EQ(map_store_error(store::repository_conflict("cas_conflict")), CONFLICT);
}

}  // namespace
}  // namespace vl::spatial

#pragma once
// Shared helpers for the store tests: a private temporary folder, deterministic keys and the
// error detail as text.
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vl/crypto/secret.hpp"
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"
#include "vl/store/store.hpp"

namespace vl::store::test {

using vl::test::TempDir;

namespace fs = std::filesystem;

inline crypto::SecretBytes key_of(std::uint8_t seed) {
  crypto::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

using vl::test::read_file;

// The detail as the object of its present codes, keys in ascending order, so an assertion names
// every code at once (an unexpected extra one fails it).
inline std::string detail_json(const ErrorDetail& detail) {
  json::Builder out;
  out.begin_object();
  const auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out.key(key).string(value);
  };
  const auto number = [&](std::string_view key, const auto& value) {
    if (value) out.key(key).unsigned_integer(*value);
  };
  text("failed_migration", detail.failed_migration);
  number("from_version", detail.from_version);
  text("io_kind", detail.io_kind);
  text("kind", detail.kind);
  text("pool_kind", detail.pool_kind);
  text("reason", detail.reason);
  text("recovery_dialog", detail.recovery_dialog);
  number("row_count", detail.row_count);
  text("sqlite_code", detail.sqlite_code);
  number("to_version", detail.to_version);
  out.end_object();
  return json::encode_json_value(out.finish()).value();
}

// The detail, or an empty one when the error carries none.
inline ErrorDetail detail_of(const StoreError& error) { return error.detail.value_or(ErrorDetail{}); }
inline std::string sqlite_code(const StoreError& error) { return detail_of(error).sqlite_code; }

}  // namespace vl::store::test

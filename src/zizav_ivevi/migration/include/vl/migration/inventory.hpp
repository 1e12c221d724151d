#pragma once
// The pre-migration inventory: the page's copy of every legacy storage place, byte for byte. The
// system trusts none of what the page says about it: `build_legacy_inventory` re-derives each
// source's status and warnings from the raw bytes, recomputes every checksum, and refuses a
// document that misdescribes its own contents. What it returns is what every later migration step
// works from.
#include "vl/migration/catalogue.hpp"
#include "vl/migration/payload.hpp"

#include "vl/json/record.hpp"
#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration {

// Read statuses.
inline constexpr std::string_view PRESENT = "PRESENT";
inline constexpr std::string_view MISSING = "MISSING";
// Parsed statuses (MISSING as above).
inline constexpr std::string_view VALID = "VALID";
inline constexpr std::string_view MALFORMED = "MALFORMED";
inline constexpr std::string_view CONFLICTING = "CONFLICTING";
// Warnings.
inline constexpr std::string_view SOURCE_MISSING = "SOURCE_MISSING";
inline constexpr std::string_view PARSE_FAILED = "PARSE_FAILED";
inline constexpr std::string_view DUPLICATE_CAPTURE_SOURCE = "DUPLICATE_CAPTURE_SOURCE";
inline constexpr std::string_view CONFLICTING_CAPTURE_SOURCE = "CONFLICTING_CAPTURE_SOURCE";

// The inventory document, read from an object with exactly its four keys. Members judged only
// after the snapshot's own checksum has been checked stay JSON values here.
struct LegacyInventory {
  std::string kind;
  json::Document version;
  json::Document inventory_checksum;
  json::Document sources;
};

// One source of the document, read from an object with exactly its ten keys (nullable members are
// present as null). The raw text and the records stay JSON values: they are large and judged later.
struct LegacySourceEntry {
  std::string source_key;
  std::string storage_kind;
  std::string read_status;
  std::string parsed_status;
  std::string source_checksum;
  std::optional<std::string> raw_checksum;
  std::int64_t byte_size = 0;
  std::optional<json::Document> raw_utf16le;
  std::optional<json::Document> indexed_db_records;
  json::Document warnings;
};

// The one record of the IndexedDB capture store.
struct CaptureRecord {
  std::string key;
  json::Document data_url;
  std::int64_t saved_at = 0;
};

constexpr auto json_record(const LegacyInventory*) {
  using I = LegacyInventory;
  return json::describe<I>("LegacyInventory", json::field("kind", &I::kind), json::field("version", &I::version),
                           json::field("inventoryChecksum", &I::inventory_checksum),
                           json::field("sources", &I::sources));
}
constexpr auto json_record(const LegacySourceEntry*) {
  using E = LegacySourceEntry;
  return json::describe<E>(
      "LegacySourceEntry", json::field("sourceKey", &E::source_key), json::field("storageKind", &E::storage_kind),
      json::field("readStatus", &E::read_status), json::field("parsedStatus", &E::parsed_status),
      json::field("sourceChecksum", &E::source_checksum), json::field("rawChecksum", &E::raw_checksum),
      json::field("byteSize", &E::byte_size), json::field("rawUtf16Le", &E::raw_utf16le),
      json::field("indexedDbRecords", &E::indexed_db_records), json::field("warnings", &E::warnings));
}
constexpr auto json_record(const CaptureRecord*) {
  using C = CaptureRecord;
  return json::describe<C>("CaptureRecord", json::field("key", &C::key), json::field("dataUrl", &C::data_url),
                           json::field("savedAt", &C::saved_at));
}

// What the inventory checksum covers of one source, in catalogue order. Views into the catalogue,
// the snapshot and the derived results; valid while those are.
struct InventoryEntry {
  std::string_view source_key;
  std::string_view storage_kind;
  std::string_view read_status;
  std::string_view source_checksum;
  std::uint64_t byte_size = 0;
  std::string_view parsed_status;                // derived
  std::optional<std::string_view> raw_checksum;  // the source checksum of a present source
  std::optional<std::string_view> raw_utf16le;   // the base64 text of a present web-storage source
  // readError is always null.
  std::string_view role;
  std::string_view proposed_destination;
  std::span<const std::string> warnings;  // derived
};

// The digest of {"version": 1, "entries": [...]} over the entries in order.
std::expected<std::string, SpatialRepositoryError> inventory_checksum(std::span<const InventoryEntry> entries);

// A source the page found, as this system derived it.
struct PresentSource {
  std::string source_key;
  std::string source_checksum;
  std::string parsed_status;  // VALID, MALFORMED or CONFLICTING
  std::string role;
  std::vector<std::string> warnings;
  // A web-storage source: its parsed payload (absent when MALFORMED); the IndexedDB source: its
  // records array.
  std::optional<json::Document> payload;
};

// A checked inventory, owned by the caller.
struct VerifiedInventory {
  VerifiedInventory() = default;
  VerifiedInventory(VerifiedInventory&&) noexcept = default;
  VerifiedInventory& operator=(VerifiedInventory&&) noexcept;
  VerifiedInventory(const VerifiedInventory&) = delete;
  VerifiedInventory& operator=(const VerifiedInventory&) = delete;
  // The canonical snapshot is the plaintext a backup seals: it is overwritten before it is freed.
  ~VerifiedInventory();

  std::string canonical_snapshot;  // the whole document's canonical JSON, at most 16 MiB
  std::string inventory_checksum;
  std::vector<PresentSource> present_sources;  // catalogue order; their number is the source count
  std::optional<json::Document> floor_plan;    // "vl-vastu-floorplan" when present and VALID
};

// Checks the document against the catalogue and `snapshot_checksum` (SHA-256 hex of its canonical
// bytes). Every refusal is VALIDATION, except a snapshot that does not hash to its checksum:
// INTEGRITY.
std::expected<VerifiedInventory, SpatialRepositoryError> build_legacy_inventory(const json::Document& snapshot,
                                                                                std::string_view snapshot_checksum);

struct CaptureRecords {
  std::string checksum;    // SHA-256 hex of the array's canonical JSON
  json::Document records;  // the array
  std::uint64_t byte_size = 0;
};
// The IndexedDB records: exactly one {key: "3d", dataUrl: string, savedAt: integer below 2^53}.
std::expected<CaptureRecords, SpatialRepositoryError> read_capture_record(const json::Document& records);

// UTF-16LE bytes as UTF-8 text. An odd length is VALIDATION; an unpaired surrogate gives no text
// (the source is then malformed, which is no error).
std::expected<std::optional<std::string>, SpatialRepositoryError> decode_raw_utf16le(
    std::span<const std::uint8_t> bytes);

}  // namespace vl::migration

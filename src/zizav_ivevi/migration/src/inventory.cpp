/*
 * Rebuilds and verifies the legacy inventory that the page sent. build_legacy_inventory checks the
 * snapshot against its checksum and re-derives each source's parsed status and warnings from its
 * raw bytes or records. It then applies the capture rule and requires the page's claims to match.
 * Finally, it recomputes the inventory checksum from entries it writes itself and requires that to
 * match too. The result holds the canonical snapshot bytes, cleansed on move-assignment and
 * destruction, the present sources and the valid floor plan. decode_raw_utf16le and
 * read_capture_record serve the web-storage and indexed-DB derivations.
 */
#include "vl/migration/inventory.hpp"

#include "parsers.hpp"

#include "vl/migration/limits.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/spatial/canonical.hpp"
#include "vl/spatial/validators.hpp"

#include <array>
#include <utility>

namespace vl::migration {

using detail::INVALID;

namespace {

template <class T>
using Result = std::expected<T, SpatialRepositoryError>;

// A negative size is rejected before the cast, so it cannot wrap into a large unsigned value.
bool is_safe_size(std::int64_t n) { return n >= 0 && static_cast<std::uint64_t>(n) < SAFE_INTEGER_LIMIT; }

bool is_checksum(const json::Value& v) { return v.is_string() && spatial::is_sha256_hex(v.as_string()); }

// Writes one code point as 1 to 4 UTF-8 bytes and returns the position after them; for example,
// U+00E9 becomes 0xC3 0xA9. The caller must have room for them.
char* append_utf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The checksum a missing source carries: the digest of {"sourceKey": key, "state": "MISSING"}.
Result<std::string> missing_source_checksum(std::string_view key) {
  // derive_missing compares the entry's claimed checksum with this digest.
  return spatial::canonical_json_digest(json::object({{"sourceKey", key}, {"state", MISSING}}));
}

// What this system derives for one source, kept until the capture rule and the claims are judged.
struct Derived {
  LegacySourceEntry entry;
  std::string parsed_status;
  std::vector<std::string> warnings;
  std::optional<json::Document> payload;
};

// A missing source must claim no raw data, a size of zero, and exactly the SOURCE_MISSING warning.
Result<Derived> derive_missing(LegacySourceEntry entry, const LegacySource& row) {
  if (entry.parsed_status != MISSING) return std::unexpected(INVALID);
  const auto checksum = VL_TRY(missing_source_checksum(row.key));
  if (entry.source_checksum != checksum || entry.raw_checksum || entry.byte_size != 0 || entry.raw_utf16le ||
      entry.indexed_db_records || !json_texts_equal(entry.warnings, {SOURCE_MISSING})) {
    return std::unexpected(INVALID);
  }
  return Derived{std::move(entry), std::string(MISSING), {std::string(SOURCE_MISSING)}, std::nullopt};
}

// The bytes decoded from base64 must match the claimed size, and their SHA-256 must match the
// claimed checksum, which must also equal the raw checksum.
Result<Derived> derive_web_storage(LegacySourceEntry entry, const LegacySource& row) {
  if (!entry.raw_utf16le || !entry.raw_utf16le->is_string()) return std::unexpected(INVALID);
  // Only the canonical text of the bytes: padding required, no stray bits, no other alphabet.
  auto bytes = crypto::decode_base64(entry.raw_utf16le->as_string());
  if (!bytes || static_cast<std::uint64_t>(entry.byte_size) != bytes->size() || entry.indexed_db_records ||
      entry.raw_checksum != entry.source_checksum || spatial::sha256_hex(*bytes) != entry.source_checksum) {
    return std::unexpected(INVALID);
  }
  // An odd byte count is passed up as an error, while an unpaired surrogate yields no text and
  // marks the source MALFORMED with PARSE_FAILED.
  const auto text = VL_TRY(decode_raw_utf16le(*bytes));
  std::optional<json::Document> payload;
  if (text) payload = parse_legacy_payload(*text, row.key);
  if (payload) return Derived{std::move(entry), std::string(VALID), {}, std::move(payload)};
  return Derived{std::move(entry), std::string(MALFORMED), {std::string(PARSE_FAILED)}, std::nullopt};
}

// An indexed-DB source is checked through its records' canonical size and checksum, and must carry
// no web-storage text.
Result<Derived> derive_indexed_db(LegacySourceEntry entry) {
  if (!entry.indexed_db_records) return std::unexpected(INVALID);
  auto records = VL_TRY(read_capture_record(*entry.indexed_db_records));
  if (entry.raw_utf16le || entry.raw_checksum != entry.source_checksum || records.checksum != entry.source_checksum ||
      static_cast<std::uint64_t>(entry.byte_size) != records.byte_size) {
    return std::unexpected(INVALID);
  }
  return Derived{std::move(entry), std::string(VALID), {}, std::move(records.records)};
}

// The element at each position must describe the LEGACY_SOURCES row at that same position, with
// the same key and storage kind.
Result<Derived> derive_source(const json::Document& sources, std::size_t position) {
  const LegacySource& row = LEGACY_SOURCES[position];
  const json::Value& element = sources[position];
  if (!exact_key_object(element, {"sourceKey", "storageKind", "readStatus", "parsedStatus", "sourceChecksum",
                                  "rawChecksum", "byteSize", "rawUtf16Le", "indexedDbRecords", "warnings"})) {
    return std::unexpected(INVALID);
  }
  auto read = json::read_record<LegacySourceEntry>(element, sources);
  if (!read) return std::unexpected(INVALID);
  LegacySourceEntry& entry = *read;
  if (entry.source_key != row.key || entry.storage_kind != row.storage_kind) return std::unexpected(INVALID);
  if (!spatial::is_sha256_hex(entry.source_checksum) || !is_safe_size(entry.byte_size)) {
    return std::unexpected(INVALID);
  }
  // A read status other than MISSING or PRESENT fails.
  if (entry.read_status == MISSING) return derive_missing(std::move(entry), row);
  if (entry.read_status == PRESENT) {
    if (row.storage_kind == LOCAL_STORAGE) return derive_web_storage(std::move(entry), row);
    return derive_indexed_db(std::move(entry));
  }
  return std::unexpected(INVALID);
}

// Two capture sources that both hold a valid capture cannot both be carried over: the page must
// say they conflict, and whether they hold the same image.
void apply_capture_rule(std::array<Derived, LEGACY_SOURCE_COUNT>& derived) {
  // Both payloads are read only after both statuses are VALID, which the derivations set only
  // together with a payload.
  Derived& local = derived[LOCAL_CAPTURE_POSITION];
  Derived& indexed = derived[INDEXED_DB_CAPTURE_POSITION];
  if (local.parsed_status != VALID || indexed.parsed_status != VALID) return;
  const auto a = capture_data_url(*local.payload);
  const auto b = capture_data_url(*indexed.payload);
  // Equal data URLs give the duplicate warning and different ones give the conflict warning; the
  // single warning replaces any earlier ones on both sources.
  const std::string_view warning = a == b ? DUPLICATE_CAPTURE_SOURCE : CONFLICTING_CAPTURE_SOURCE;
  for (Derived* d : {&local, &indexed}) {
    d->parsed_status = std::string(CONFLICTING);
    d->warnings = {std::string(warning)};
  }
}

// Keys are written in a fixed order, readError is always null, and an absent raw text or checksum
// is written as null, so the digest depends only on the entry's values.
void write_entry(json::Builder& b, const InventoryEntry& e) {
  const auto optional_text = [&b](const std::optional<std::string_view>& text) {
    if (text) {
      b.string(*text);
    } else {
      b.null();
    }
  };
  b.begin_object();
  b.key("sourceKey").string(e.source_key);
  b.key("storageKind").string(e.storage_kind);
  b.key("readStatus").string(e.read_status);
  b.key("sourceChecksum").string(e.source_checksum);
  b.key("byteSize").unsigned_integer(e.byte_size);
  b.key("parsedStatus").string(e.parsed_status);
  b.key("rawChecksum");
  optional_text(e.raw_checksum);
  b.key("rawUtf16Le");
  optional_text(e.raw_utf16le);
  b.key("readError").null();
  b.key("role").string(e.role);
  b.key("proposedDestination").string(e.proposed_destination);
  b.key("warnings").begin_array();
  for (const std::string& w : e.warnings) b.string(w);
  b.end_array();
  b.end_object();
}

}  // namespace

// The old snapshot bytes are wiped before they are replaced, so moving a new inventory in leaves
// no copy behind.
VerifiedInventory& VerifiedInventory::operator=(VerifiedInventory&& other) noexcept {
  if (this != &other) {
    crypto::cleanse(canonical_snapshot.data(), canonical_snapshot.size());
    canonical_snapshot = std::move(other.canonical_snapshot);
    inventory_checksum = std::move(other.inventory_checksum);
    present_sources = std::move(other.present_sources);
    floor_plan = std::move(other.floor_plan);
  }
  return *this;
}

VerifiedInventory::~VerifiedInventory() { crypto::cleanse(canonical_snapshot.data(), canonical_snapshot.size()); }

// Hashes the version and every entry, missing sources included, in the order given.
std::expected<std::string, SpatialRepositoryError> inventory_checksum(std::span<const InventoryEntry> entries) {
  json::Builder b;
  b.begin_object();
  b.key("version").unsigned_integer(INVENTORY_VERSION);
  b.key("entries").begin_array();
  for (const InventoryEntry& e : entries) write_entry(b, e);
  b.end_array();
  b.end_object();
  return spatial::canonical_json_digest(b.finish());
}

std::expected<std::optional<std::string>, SpatialRepositoryError> decode_raw_utf16le(
    std::span<const std::uint8_t> bytes) {
  // An odd byte count is an error, not merely text that cannot be read.
  if (bytes.size() % 2 != 0) return std::unexpected(INVALID);
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&bytes](std::size_t i) -> char32_t {
    // Little-endian: the bytes 0x41 0x00 give unit 0x0041, the letter A.
    return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  // One pass finds the unpaired surrogates and the UTF-8 length, the second writes in place.
  std::size_t length = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t c = unit(i);
    if (c < 0x80) {
      length += 1;
    } else if (c < 0x800) {
      length += 2;
    } else if (c < 0xD800 || c > 0xDFFF) {
      length += 3;
    } else {
      // A high surrogate needs a low surrogate to follow; a lone low surrogate (above 0xDBFF) gets
      // 0 here and is rejected the same way.
      const char32_t low = c <= 0xDBFF && i + 1 < units ? unit(i + 1) : 0;
      if (low < 0xDC00 || low > 0xDFFF) return std::optional<std::string>();  // unpaired: no text
      // For a pair, D83D DE00 becomes U+1F600, which takes four UTF-8 bytes.
      length += 4;
      ++i;
    }
  }
  // The text is sized exactly by the first pass, and the second pass relies on that pass having
  // rejected every unpaired surrogate.
  std::string text(length, '\0');
  char* p = text.data();
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
    p = append_utf8(p, c);
  }
  // Valid UTF-16 and Unicode scalar values correspond one to one, so encoding this text again
  // gives back exactly these bytes (a character above U+FFFF as the surrogate pair it came from).
  return std::optional<std::string>(std::move(text));
}

std::expected<CaptureRecords, SpatialRepositoryError> read_capture_record(const json::Document& records) {
  // The array must have exactly CAPTURE_RECORD_COUNT elements; its first element must be a record
  // with exactly these three keys.
  if (!records.is_array() || records.size() != CAPTURE_RECORD_COUNT) return std::unexpected(INVALID);
  const json::Value& element = records[0];
  if (!exact_key_object(element, {"key", "dataUrl", "savedAt"})) return std::unexpected(INVALID);
  auto record = json::read_record<CaptureRecord>(element, records);
  if (!record || record->key != CAPTURE_RECORD_KEY || !record->data_url.is_string() ||
      !is_safe_size(record->saved_at)) {
    return std::unexpected(INVALID);
  }
  // The checksum and size cover the canonical bytes of the whole array, which derive_indexed_db
  // matches against the entry's claims.
  const auto canonical = VL_TRY(spatial::canonical_json_bytes(records));
  return CaptureRecords{spatial::sha256_hex(canonical), records, canonical.size()};
}

std::expected<VerifiedInventory, SpatialRepositoryError> build_legacy_inventory(const json::Document& snapshot,
                                                                                std::string_view snapshot_checksum) {
  if (!spatial::is_sha256_hex(snapshot_checksum)) return std::unexpected(INVALID);
  VerifiedInventory result;
  result.canonical_snapshot = VL_TRY(spatial::canonical_json_bytes(snapshot));
  // Oversized snapshots are refused before their structure is read.
  if (result.canonical_snapshot.size() > INVENTORY_MAX_CANONICAL_BYTES) return std::unexpected(INVALID);
  if (!exact_key_object(snapshot, {"kind", "version", "inventoryChecksum", "sources"})) {
    return std::unexpected(INVALID);
  }
  auto document = json::read_record<LegacyInventory>(snapshot);
  if (!document || document->kind != INVENTORY_KIND || !(document->version == INVENTORY_VERSION)) {
    return std::unexpected(INVALID);
  }
  // Only a document that is the one its checksum names is judged further; any other is damage
  // (or tampering) between the page and here, not a bad request.
  if (spatial::sha256_hex(result.canonical_snapshot) != snapshot_checksum) return std::unexpected(spatial::INTEGRITY);
  if (!is_checksum(document->inventory_checksum) || !document->sources.is_array() ||
      document->sources.size() != LEGACY_SOURCE_COUNT) {
    return std::unexpected(INVALID);
  }

  std::array<Derived, LEGACY_SOURCE_COUNT> derived;
  for (std::size_t i = 0; i < LEGACY_SOURCE_COUNT; ++i) {
    // The first source that fails derivation ends the build with its error.
    derived[i] = VL_TRY(derive_source(document->sources, i));
  }
  // The capture rule runs before the claims are compared, so the page must already have reported
  // the conflict itself.
  apply_capture_rule(derived);

  std::array<InventoryEntry, LEGACY_SOURCE_COUNT> entries;
  for (std::size_t i = 0; i < LEGACY_SOURCE_COUNT; ++i) {
    const LegacySource& row = LEGACY_SOURCES[i];
    Derived& d = derived[i];
    const LegacySourceEntry& e = d.entry;
    // The page's parsed status and warnings must equal what was derived here, exactly.
    if (e.parsed_status != d.parsed_status || !json_texts_equal(e.warnings, d.warnings)) {
      return std::unexpected(INVALID);
    }
    const bool present = e.read_status == PRESENT;
    // For a present entry, the raw checksum is set from the source checksum; the derivations have
    // required the two to be equal.
    entries[i] = InventoryEntry{
        .source_key = row.key,
        .storage_kind = row.storage_kind,
        .read_status = present ? PRESENT : MISSING,
        .source_checksum = e.source_checksum,
        .byte_size = static_cast<std::uint64_t>(e.byte_size),
        .parsed_status = d.parsed_status,
        .raw_checksum = present ? std::optional<std::string_view>(e.source_checksum) : std::nullopt,
        .raw_utf16le = e.raw_utf16le ? std::optional<std::string_view>(e.raw_utf16le->as_string()) : std::nullopt,
        .role = row.role,
        .proposed_destination = row.proposed_destination,
        .warnings = d.warnings,
    };
    if (!present) continue;
    // Only a VALID floor plan is kept as the inventory's plan; any other status leaves it empty.
    if (row.key == FLOORPLAN_KEY && d.parsed_status == VALID) result.floor_plan = d.payload;
    result.present_sources.push_back(PresentSource{
        .source_key = std::string(row.key),
        .source_checksum = e.source_checksum,
        .parsed_status = d.parsed_status,
        .role = std::string(row.role),
        .warnings = d.warnings,
        .payload = d.payload,
    });
  }

  // The recomputed checksum must match the page's claim exactly; a mismatch is INVALID, not
  // INTEGRITY.
  auto checksum = VL_TRY(inventory_checksum(entries));
  if (checksum != document->inventory_checksum.as_string()) return std::unexpected(INVALID);
  result.inventory_checksum = std::move(checksum);
  return result;
}

}  // namespace vl::migration

/*
 * Describes the sources the older version stored and builds the pre-migration inventory document
 * the import expects. CATALOGUE fixes the order, storage kind, role and proposed destination of
 * every key. InventoryFixture keeps one Source slot per catalogue row, filled by stored,
 * stored_bytes or captures and emptied by missing, and document() writes one entry per row in
 * catalogue order. Text sources are kept as UTF-16LE bytes and checksummed raw, while IndexedDB
 * records are checksummed as canonical JSON. with_inventory_checksum then digests a projection of
 * the entries and writes the result into inventoryChecksum.
 */
#include "vl/test/migration/inventory.hpp"

#include "vl/crypto/base64.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vl::migration::testing {

// Row order is significant: ImportFixture reads the floor plan at index 0, and captures() writes
// to the last row, the IndexedDB captures.
const std::array<CatalogueRow, 12> CATALOGUE{{
    {"vl-vastu-floorplan", "LOCAL_STORAGE", "CANONICAL_GEOMETRY", "ACTIVE_REVISION", "Legacy drawn floor plan"},
    {"vl-vastu-plan", "LOCAL_STORAGE", "ALTERNATE_GEOMETRY", "RECOVERY_ARTIFACT", "Legacy image-overlay plan"},
    {"vl-vastu-cad", "LOCAL_STORAGE", "ALTERNATE_GEOMETRY", "RECOVERY_ARTIFACT", "Legacy CAD geometry"},
    {"vl-vastu-graph", "LOCAL_STORAGE", "ALTERNATE_GEOMETRY", "RECOVERY_ARTIFACT", "Legacy analysed house graph"},
    {"vl-vastu-property", "LOCAL_STORAGE", "ATTACHMENT", "REVISION_ATTACHMENT", "Legacy property classification"},
    {"vl-vastu-dosha-placements", "LOCAL_STORAGE", "ATTACHMENT", "REVISION_ATTACHMENT", "Legacy dosha placements"},
    {"vl-vastu-ayadi-dims", "LOCAL_STORAGE", "ATTACHMENT", "REVISION_ATTACHMENT", "Legacy Ayadi dimensions"},
    {"vl-vastu-remedy-checklist", "LOCAL_STORAGE", "ATTACHMENT", "REVISION_ATTACHMENT", "Legacy remedy checklist"},
    {"vl-vastu-plan-compare", "LOCAL_STORAGE", "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT", "Legacy plan comparison"},
    {"vl-vastu-3d-capture", "LOCAL_STORAGE", "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy localStorage 3D capture"},
    {"vl-vastu-world-jobs", "LOCAL_STORAGE", "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy world-generation jobs"},
    {"indexeddb:veloran-vastu/captures", "INDEXED_DB", "REFERENCED_ARTIFACT", "REFERENCED_ARTIFACT",
     "Legacy IndexedDB 3D captures"},
}};

// Linear search over the catalogue; an unknown key is a fixture fault and aborts.
std::size_t position_of(std::string_view key) {
  for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
    if (CATALOGUE[i].key == key) return i;
  }
  std::fprintf(stderr, "inventory fixture: no legacy source %.*s\n", static_cast<int>(key.size()), key.data());
  std::abort();
}

// A claim pairs the parsed status reported for a source with its warnings; malformed adds
// PARSE_FAILED.
Claim valid() { return {"VALID", {}}; }
Claim malformed() { return {"MALFORMED", {"PARSE_FAILED"}}; }
Claim conflicting(std::string_view warning) { return {"CONFLICTING", {std::string(warning)}}; }

// Re-encodes UTF-8 as UTF-16LE. The lead byte alone fixes the sequence length, and continuation
// bytes add their low six bits, so the input is taken as well-formed. Code points from 0x10000
// become surrogate pairs: 0x10437 gives 0xD801 then 0xDC37.
std::vector<std::uint8_t> utf16le(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  const auto put = [&out](char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    // Low byte first: the unit 0x0041 is written as 41 then 00.
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Writes the given units as they are, so a test can store sequences, such as a lone surrogate,
// that the UTF-8 path cannot produce.
std::vector<std::uint8_t> utf16le_units(std::initializer_list<char16_t> units) {
  std::vector<std::uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

// Aborts when the value has no canonical form, so every digest below is taken over canonical
// bytes.
std::string canonical(const json::Value& value) {
  auto bytes = json::canonical_json_bytes(value);
  if (!bytes) {
    std::fprintf(stderr, "inventory fixture: no canonical form: %s\n", bytes.error().message.c_str());
    std::abort();
  }
  return std::move(*bytes);
}

std::string digest(const json::Value& value) { return sha256_hex(canonical(value)); }

// Hashes a fixed tag, a NUL, then each field preceded by its length as 8 big-endian bytes. The
// lengths make the boundaries unambiguous, so (ab, c) and (a, bc) give different ids; a length of
// 3 is written as seven zero bytes and then 03.
std::string item_id(std::string_view run_id, std::string_view key, std::string_view checksum) {
  std::string bytes = "vl-spatial-migration-item-v1";
  bytes.push_back('\0');
  for (std::string_view field : {run_id, key, checksum}) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((field.size() >> shift) & 0xFF));
    bytes.append(field);
  }
  return sha256_hex(bytes);
}

namespace {

// The view borrows the vector's storage and is valid only while that vector lives unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

json::Document texts(const std::vector<std::string>& list) {
  json::Builder b;
  b.begin_array();
  for (const auto& t : list) b.string(t);
  b.end_array();
  return b.finish();
}

// The member's value, or null when absent.
const json::Value& at(const json::Value& object, std::string_view key) { return object[key]; }

}  // namespace

InventoryFixture::InventoryFixture() = default;

InventoryFixture& InventoryFixture::stored(std::string_view key, std::string_view utf8_text, Claim claim) {
  return stored_bytes(key, utf16le(utf8_text), std::move(claim));
}

// Replaces the whole slot, so any earlier capture records or claim for this key are dropped.
InventoryFixture& InventoryFixture::stored_bytes(std::string_view key, std::vector<std::uint8_t> bytes, Claim claim) {
  Source& s = m_sources[position_of(key)];
  s = Source{true, std::move(bytes), std::nullopt, std::move(claim)};
  return *this;
}

// Writes to the last slot, the IndexedDB captures row; raw bytes stay empty and the records carry
// the content.
InventoryFixture& InventoryFixture::captures(json::Document records, Claim claim) {
  Source& s = m_sources[CATALOGUE.size() - 1];
  s = Source{true, {}, std::move(records), std::move(claim)};
  return *this;
}

InventoryFixture& InventoryFixture::capture(std::string_view data_url, std::uint64_t saved_at, Claim claim) {
  return captures(json::array({json::object({{"key", "3d"}, {"dataUrl", data_url}, {"savedAt", saved_at}})}),
                  std::move(claim));
}

// Changes only the claim and keeps the stored content; a missing source ignores its claim when the
// document is written.
InventoryFixture& InventoryFixture::claim(std::string_view key, Claim claim) {
  m_sources[position_of(key)].claim = std::move(claim);
  return *this;
}

InventoryFixture& InventoryFixture::missing(std::string_view key) {
  // Resetting to an empty Source drops bytes, records and claim, so document() reports the row as
  // missing.
  m_sources[position_of(key)] = Source{};
  return *this;
}

json::Document InventoryFixture::document() const {
  json::Builder sources;
  sources.begin_array();
  for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
    const CatalogueRow& row = CATALOGUE[i];
    const Source& s = m_sources[i];
    json::Document entry;
    // A missing source has no bytes, so its checksum digests the key and state instead; it is
    // stable and distinct per key.
    if (!s.present) {
      entry = json::object({{"sourceKey", row.key},
                            {"storageKind", row.storage_kind},
                            {"readStatus", "MISSING"},
                            {"parsedStatus", "MISSING"},
                            {"sourceChecksum", digest(json::object({{"sourceKey", row.key}, {"state", "MISSING"}}))},
                            {"rawChecksum", nullptr},
                            {"byteSize", 0},
                            {"rawUtf16Le", nullptr},
                            {"indexedDbRecords", nullptr},
                            {"warnings", json::array({"SOURCE_MISSING"})}});
    } else if (s.records) {
      // Captures are measured and hashed over their canonical JSON bytes, so byteSize is the
      // canonical length; the records are embedded and rawUtf16Le is null.
      const std::string bytes = canonical(*s.records);
      const std::string checksum = sha256_hex(bytes);
      entry = json::object({{"sourceKey", row.key},
                            {"storageKind", row.storage_kind},
                            {"readStatus", "PRESENT"},
                            {"parsedStatus", s.claim.parsed_status},
                            {"sourceChecksum", checksum},
                            {"rawChecksum", checksum},
                            {"byteSize", bytes.size()},
                            {"rawUtf16Le", nullptr},
                            {"indexedDbRecords", *s.records},
                            {"warnings", texts(s.claim.warnings)}});
    } else {
      // Text sources are hashed over the stored UTF-16LE bytes exactly as kept, and carried as
      // base64.
      const std::string checksum = sha256_hex(as_text(s.raw));
      entry = json::object({{"sourceKey", row.key},
                            {"storageKind", row.storage_kind},
                            {"readStatus", "PRESENT"},
                            {"parsedStatus", s.claim.parsed_status},
                            {"sourceChecksum", checksum},
                            {"rawChecksum", checksum},
                            {"byteSize", s.raw.size()},
                            {"rawUtf16Le", crypto::encode_base64(s.raw)},
                            {"indexedDbRecords", nullptr},
                            {"warnings", texts(s.claim.warnings)}});
    }
    sources.value(entry);
  }
  sources.end_array();
  // The placeholder is overwritten with the real digest, which does not read inventoryChecksum
  // itself.
  return with_inventory_checksum(json::object({{"kind", "VELORAN_LEGACY_VASTU_PRE_MIGRATION"},
                                               {"version", 1},
                                               {"inventoryChecksum", std::string(64, '0')},
                                               {"sources", sources.finish()}}));
}

// Digests a projection rather than the whole document. It holds nine copied fields per entry, a
// null readError, and the catalogue row's role and destination, while indexedDbRecords and the
// inventory's own checksum are left out. An entry past the catalogue's end takes the last row.
// Returns a copy with the digest set.
json::Document with_inventory_checksum(const json::Document& inventory) {
  json::Builder b;
  b.begin_object().key("version").unsigned_integer(1).key("entries").begin_array();
  const json::Value& sources = at(inventory, "sources");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json::Value& e = sources[i];
    const CatalogueRow& row = CATALOGUE[i < CATALOGUE.size() ? i : CATALOGUE.size() - 1];
    b.begin_object();
    for (std::string_view key : {"sourceKey", "storageKind", "readStatus", "sourceChecksum", "byteSize", "parsedStatus",
                                 "rawChecksum", "rawUtf16Le", "warnings"}) {
      b.key(key).value(at(e, key));
    }
    b.key("readError").null();
    b.key("role").string(row.role);
    b.key("proposedDestination").string(row.proposed_destination);
    b.end_object();
  }
  b.end_array().end_object();
  json::Document out = inventory;
  out.set("/inventoryChecksum", digest(b.finish()));
  return out;
}

// Unlike the inventory checksum, this digests the full document, including inventoryChecksum and
// any embedded records.
std::string snapshot_checksum(const json::Value& inventory) { return digest(inventory); }

}  // namespace vl::migration::testing

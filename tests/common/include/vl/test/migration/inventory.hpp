#pragma once
// Builds pre-migration inventories the way the page does: from raw web-storage texts and the
// IndexedDB capture record to the finished document, with UTF-16LE bytes in base64, every checksum,
// the statuses the page claims and the inventory checksum. Tests edit the document to aim at one
// rule and recompute what depends on the edit, so nothing else refuses it first.
//
// The fixture computes everything on its own (its own catalogue, its own UTF-16 encoder); it never
// asks the code under test what a value should be. Only what the page claims about each value's
// parse is given by the test.
#include "vl/json/value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration::testing {

// The older version's storage places as the page knows them: key, storage kind, role, proposed
// destination, label, in catalogue order.
struct CatalogueRow {
  std::string_view key;
  std::string_view storage_kind;
  std::string_view role;
  std::string_view proposed_destination;
  std::string_view label;
};
extern const std::array<CatalogueRow, 12> CATALOGUE;
// The catalogue position of a key; a key outside the catalogue ends the test program.
std::size_t position_of(std::string_view key);

// What the page claims about one source's parse: its parsedStatus and warnings.
struct Claim {
  std::string parsed_status;
  std::vector<std::string> warnings;
};
Claim valid();                                // "VALID", []
Claim malformed();                            // "MALFORMED", ["PARSE_FAILED"]
Claim conflicting(std::string_view warning);  // "CONFLICTING", [warning]

// UTF-16LE bytes of a UTF-8 text (characters above U+FFFF as surrogate pairs), and of raw code
// units (unpaired surrogates included).
std::vector<std::uint8_t> utf16le(std::string_view utf8);
std::vector<std::uint8_t> utf16le_units(std::initializer_list<char16_t> units);

// SHA-256 hex of bytes; canonical JSON of a value and its SHA-256 hex.
std::string sha256_hex(std::string_view bytes);
std::string canonical(const json::Value& value);
std::string digest(const json::Value& value);

class InventoryFixture {
public:
  // Every source missing.
  InventoryFixture();

  // A present web-storage value given as text, or as its raw UTF-16LE bytes (odd lengths and
  // unpaired surrogates included).
  InventoryFixture& stored(std::string_view key, std::string_view utf8_text, Claim claim = valid());
  InventoryFixture& stored_bytes(std::string_view key, std::vector<std::uint8_t> bytes, Claim claim);
  // The IndexedDB source present with these records (normally one capture record).
  InventoryFixture& captures(json::Document records, Claim claim = valid());
  InventoryFixture& capture(std::string_view data_url, std::uint64_t saved_at = 1700000000000, Claim claim = valid());
  // Changes what the page claims about a source already given.
  InventoryFixture& claim(std::string_view key, Claim claim);
  // A source missing again.
  InventoryFixture& missing(std::string_view key);

  // The LegacyInventory document, every checksum computed.
  json::Document document() const;

private:
  struct Source {
    bool present = false;
    std::vector<std::uint8_t> raw;          // web storage: the UTF-16LE bytes
    std::optional<json::Document> records;  // IndexedDB: the records array
    Claim claim;
  };
  std::array<Source, 12> m_sources;
};

// The document with its inventoryChecksum recomputed from its own source entries, as the page
// computes it: each entry's fields, readError null, role and destination of the catalogue row at
// its position. Use after editing entries, so that only the edit is judged.
json::Document with_inventory_checksum(const json::Document& inventory);

// The checksum of the snapshot as a caller holds it.
std::string snapshot_checksum(const json::Value& inventory);
// A migration item's id as the page can compute it: SHA-256 over a domain tag, a zero byte, then
// each text after its length as 8 bytes big-endian.
std::string item_id(std::string_view run_id, std::string_view key, std::string_view checksum);

}  // namespace vl::migration::testing

#pragma once
// Build-time generation of the embedded asset table: reading the web build folder, Brotli
// compression, the content-security-policy hash sources, the perfect-hash placement and the
// emitted source. Also used by tests and benchmarks to build tables in memory.
#include "vl/fw/assets/asset_table.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::assetgen {

// Where the search for a working hash key starts; fixed so that builds are reproducible.
inline constexpr std::uint64_t DEFAULT_PHF_SEED = 0x6b65737472617661ULL;

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<fw::PhfDisplacement> displacements;
  std::vector<std::size_t> slots;  // slots[s] = index in the input of the key placed in slot s
};

// Places `keys` (distinct) so that fw::phf_slot finds each in one step. Fails on a duplicate key
// or when no hash key out of many works.
std::expected<PhfLayout, std::string> build_phf(std::span<const std::string_view> keys,
                                                std::uint64_t seed = DEFAULT_PHF_SEED);

// The texts of the page's inline scripts (script elements without a "src" attribute), in page
// order, with line breaks normalised as an HTML parser does before a browser hashes them.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string csp_hash_source(std::span<const std::uint8_t> bytes);
std::string csp_hash_source(std::string_view text);

struct BrotliOptions {
  int quality = 11;
  int lgwin = 22;
};
std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::span<const std::uint8_t> bytes,
                                                                      const BrotliOptions& options = {});

struct SourceFile {
  std::string key;  // "/" + path inside the web build folder
  std::vector<std::uint8_t> bytes;
};

struct GeneratedEntry {
  std::string key;
  std::vector<std::uint8_t> compressed;
};

struct GeneratedPage {
  std::string page;
  std::vector<std::string> hashes;
};

// Entries and pages are in slot order.
struct GeneratedTable {
  std::uint64_t asset_hash_key = 0;
  std::vector<fw::PhfDisplacement> asset_displacements;
  std::vector<GeneratedEntry> assets;
  std::vector<std::string> global_script_hashes;  // script files in ascending key order
  std::uint64_t page_hash_key = 0;
  std::vector<fw::PhfDisplacement> page_displacements;
  std::vector<GeneratedPage> pages;  // every HTML page, with or without inline scripts
};

std::expected<GeneratedTable, std::string> build_table(std::vector<SourceFile> files,
                                                       const BrotliOptions& options = {});

// Every regular file under `root`, keyed by its path, in ascending key order.
std::expected<std::vector<SourceFile>, std::string> read_web_folder(const std::filesystem::path& root);

// The generated C++ source (which pulls the blob in with .incbin from `blob_path`) and the blob
// of all compressed streams, back to back in slot order.
struct EmittedTable {
  std::string source;
  std::vector<std::uint8_t> blob;
};
EmittedTable emit_table(const GeneratedTable& table, const std::filesystem::path& blob_path);

// A generated table held in memory behind the same description the embedded one has.
class InMemoryTable {
public:
  explicit InMemoryTable(GeneratedTable table);
  InMemoryTable(const InMemoryTable&) = delete;
  InMemoryTable& operator=(const InMemoryTable&) = delete;

  const fw::AssetTableData& data() const noexcept { return m_data; }

private:
  GeneratedTable m_table;
  std::vector<fw::AssetEntry> m_entries;
  std::vector<std::string_view> m_global;
  std::vector<std::vector<std::string_view>> m_page_hashes;
  std::vector<fw::PageScriptHashes> m_pages;
  fw::AssetTableData m_data;
};

}  // namespace vl::assetgen

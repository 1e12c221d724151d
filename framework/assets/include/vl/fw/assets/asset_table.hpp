#pragma once
// The application's web files, compiled into the executable: each one Brotli-compressed under its
// path, plus the hash sources the content security policy needs. The data is a constant table
// generated at build time; nothing is built at start-up and nothing is decompressed before it is
// asked for.
#include "vl/fw/assets/phf.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vl::fw {

struct AssetEntry {
  std::string_view path;     // "/" + the file's path inside the web build folder
  const std::uint8_t* data;  // one Brotli stream, in read-only data
  std::size_t size;
};

struct PageScriptHashes {
  std::string_view page;                     // an HTML page's key
  std::span<const std::string_view> hashes;  // its inline scripts' hash sources
};

// The static description the generator emits. Entries sit in the slots the generator placed
// them in; the displacement pairs and hash keys belong to that placement.
struct AssetTableData {
  std::uint64_t asset_hash_key = 0;
  std::span<const PhfDisplacement> asset_displacements;
  std::span<const AssetEntry> assets;
  std::span<const std::string_view> global_script_hashes;
  std::uint64_t page_hash_key = 0;
  std::span<const PhfDisplacement> page_displacements;
  std::span<const PageScriptHashes> page_script_hashes;
};

struct AssetListing {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

// Whether the asset under `key` is an HTML page: its name ends in ".html" or ".htm", letter case
// ignored. The generator records the inline-script hashes of exactly these pages and the server
// gives exactly these the policy with their nonces and hashes, so both ask here.
bool is_html_page_key(std::string_view key) noexcept;

class AssetTable {
public:
  explicit AssetTable(const AssetTableData& data) noexcept : m_data(&data) {}

  // The decompressed content under exactly `key`, in a buffer the caller owns; nothing when no
  // entry has that key or when its stream does not decode to its end.
  std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;

  // Every entry in table order, still compressed.
  std::vector<AssetListing> list_assets() const;

  // The global script hash sources, then the inline-script ones of `page` (if it has an entry).
  std::vector<std::string_view> page_csp_hashes(std::string_view page) const;

  // Called once by the framework when the application is built; this table needs nothing.
  void setup() const noexcept {}

  const AssetTableData& data() const noexcept { return *m_data; }

private:
  const AssetTableData* m_data;
};

// One whole Brotli stream decoded through 4,096-byte input and output windows into a buffer sized
// first to the compressed length. Nothing on a decoding error, on a stream that stops before the
// decoder has finished, or on bytes left over after the stream's end.
std::optional<std::vector<std::uint8_t>> brotli_decode_windowed(std::span<const std::uint8_t> compressed);

}  // namespace vl::fw

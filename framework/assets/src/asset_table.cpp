/*
 * Looks up assets and per-page script hashes in a generated table. Each lookup hashes the key to a
 * perfect-hash slot and then compares the key stored there, so a key that is not in the table gets
 * nothing. lookup_asset returns the matching entry decompressed through brotli_decode_windowed, or
 * nothing when that fails. list_assets hands out every path with its still-compressed bytes.
 * page_csp_hashes returns the global script hashes followed by the page's own.
 */
#include "vl/fw/assets/asset_table.hpp"

#include "vl/base/ascii.hpp"

namespace vl::fw {

bool is_html_page_key(std::string_view key) noexcept {
  // The suffix match ignores ASCII case, so "INDEX.HTM" and "a.Html" both count as pages.
  return ascii::ends_with_ignoring_case(key, ".html") || ascii::ends_with_ignoring_case(key, ".htm");
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup_asset(std::string_view key) const {
  const auto slot = phf_slot(m_data->asset_hash_key, m_data->asset_displacements, m_data->assets.size(), key);
  if (!slot) return std::nullopt;
  const AssetEntry& entry = m_data->assets[*slot];
  // The slot is only a candidate, because every string lands on some slot; this comparison rejects
  // keys that are not in the table.
  if (entry.path != key) return std::nullopt;
  return brotli_decode_windowed(std::span(entry.data, entry.size));
}

std::vector<AssetListing> AssetTable::list_assets() const {
  std::vector<AssetListing> out;
  out.reserve(m_data->assets.size());
  for (const AssetEntry& e : m_data->assets) out.push_back({e.path, std::span(e.data, e.size)});
  return out;
}

std::vector<std::string_view> AssetTable::page_csp_hashes(std::string_view page) const {
  std::vector<std::string_view> out(m_data->global_script_hashes.begin(), m_data->global_script_hashes.end());
  const auto slot =
      phf_slot(m_data->page_hash_key, m_data->page_displacements, m_data->page_script_hashes.size(), page);
  if (slot) {
    const PageScriptHashes& entry = m_data->page_script_hashes[*slot];
    if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

}  // namespace vl::fw

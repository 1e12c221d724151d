/*
 * Turns the web build files into the generated table. read_web_folder reads every file under a
 * root; build_table sorts and checks the keys, places them with build_phf, Brotli-compresses each
 * file in slot order, and collects content-security-policy hash sources for script files and for
 * the inline scripts of each HTML page, whose keys get a second placement. InMemoryTable then
 * presents a GeneratedTable as an fw::AssetTableData whose views point into the table it owns.
 */
#include "generator.hpp"
#include "vl/base/ascii.hpp"
#include "vl/base/try.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/json/utf8.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace vl::assetgen {
namespace {

// ASCII case is ignored, so "/A.JS" counts as a script.
bool is_script_key(std::string_view key) noexcept {
  return ascii::ends_with_ignoring_case(key, ".js") || ascii::ends_with_ignoring_case(key, ".mjs");
}

}  // namespace

std::string csp_hash_source(std::span<const std::uint8_t> bytes) {
  return "'sha256-" + crypto::encode_base64(crypto::sha256(bytes)) + "'";
}

std::string csp_hash_source(std::string_view text) {
  // The characters are hashed as their raw bytes, so the result matches the byte overload for the
  // same content.
  return csp_hash_source(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> brotli_compress(std::span<const std::uint8_t> bytes,
                                                                      const BrotliOptions& options) {
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written, which
  // the resize below keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(options.quality, options.lgwin, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size,
                             out.data()))
    return std::unexpected(std::string("Brotli compression failed"));
  out.resize(size);
  return out;
}

std::expected<GeneratedTable, std::string> build_table(std::vector<SourceFile> files, const BrotliOptions& options) {
  // Sorted here as well because callers such as tests may pass files in any order;
  // global_script_hashes relies on ascending key order.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  for (const SourceFile& f : files) {
    if (f.key.empty() || f.key.front() != '/') return std::unexpected("asset key does not begin with '/': " + f.key);
    if (!json::is_valid_utf8(f.key)) return std::unexpected("asset key is not UTF-8: " + f.key);
  }

  std::vector<std::string_view> keys;
  for (const SourceFile& f : files) keys.push_back(f.key);
  // Equal keys fail here, since build_phf refuses duplicates.
  const auto layout = VL_TRY(build_phf(keys));

  GeneratedTable table;
  table.asset_hash_key = layout.hash_key;
  table.asset_displacements = layout.displacements;
  // assets[s] is the file placed in slot s, so the slot a lookup computes indexes the entries
  // directly.
  for (std::size_t input : layout.slots) {
    auto compressed = brotli_compress(files[input].bytes, options);
    if (!compressed) return std::unexpected(compressed.error() + ": " + files[input].key);
    table.assets.push_back({files[input].key, std::move(*compressed)});
  }

  std::vector<GeneratedPage> pages;
  for (const SourceFile& f : files) {
    if (is_script_key(f.key)) table.global_script_hashes.push_back(csp_hash_source(f.bytes));
    if (fw::is_html_page_key(f.key)) {
      GeneratedPage page{f.key, {}};
      const std::string_view html(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
      // A script text repeated on a page yields one source, kept at its first position.
      std::set<std::string> seen;  // one source per distinct script text is enough
      for (const std::string& script : inline_scripts(html)) {
        std::string source = csp_hash_source(script);
        if (seen.insert(source).second) page.hashes.push_back(std::move(source));
      }
      pages.push_back(std::move(page));
    }
  }
  std::vector<std::string_view> page_keys;
  for (const GeneratedPage& p : pages) page_keys.push_back(p.page);
  // Page keys are file keys and so already distinct; a build with no HTML page places zero keys
  // and gets an empty layout.
  const auto page_layout = VL_TRY(build_phf(page_keys));
  table.page_hash_key = page_layout.hash_key;
  table.page_displacements = page_layout.displacements;
  for (std::size_t input : page_layout.slots) table.pages.push_back(pages[input]);
  return table;
}

std::expected<std::vector<SourceFile>, std::string> read_web_folder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("not a folder: " + root.string());
  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
    const fs::path& p = it->path();
    if (it->is_directory(ec)) continue;
    // Anything that is neither a folder nor a regular file fails the whole read rather than being
    // skipped.
    if (!it->is_regular_file(ec)) return std::unexpected("not a regular file: " + p.string());
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + p.string());
    SourceFile f;
    // generic_string uses '/' separators, so root/js/app.js becomes "/js/app.js".
    f.key = "/" + p.lexically_relative(root).generic_string();
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + p.string());
    files.push_back(std::move(f));
  }
  // std::string comparison orders keys by byte value.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return files;
}

// The views built here point into m_table, which is why the class cannot be copied; m_page_hashes
// is reserved first so the outer vector never reallocates while m_pages holds views of its inner
// lists, and m_data is filled only after every list is complete.
InMemoryTable::InMemoryTable(GeneratedTable table) : m_table(std::move(table)) {
  for (const GeneratedEntry& e : m_table.assets) m_entries.push_back({e.key, e.compressed.data(), e.compressed.size()});
  for (const std::string& h : m_table.global_script_hashes) m_global.emplace_back(h);
  m_page_hashes.reserve(m_table.pages.size());
  for (const GeneratedPage& p : m_table.pages) {
    auto& list = m_page_hashes.emplace_back();
    for (const std::string& h : p.hashes) list.emplace_back(h);
    m_pages.push_back({p.page, list});
  }
  m_data.asset_hash_key = m_table.asset_hash_key;
  m_data.asset_displacements = m_table.asset_displacements;
  m_data.assets = m_entries;
  m_data.global_script_hashes = m_global;
  m_data.page_hash_key = m_table.page_hash_key;
  m_data.page_displacements = m_table.page_displacements;
  m_data.page_script_hashes = m_pages;
}

}  // namespace vl::assetgen

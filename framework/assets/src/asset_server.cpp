/*
 * Resolves a request path to an embedded asset and builds its response. serve cuts off any query
 * or fragment, percent-decodes the path and tries the candidate keys in order. For an HTML page it
 * swaps each script nonce placeholder for a number from the nonce source. Those nonces and the
 * table's hash sources are then added to the script-src directive of the configured policy. A
 * request that no candidate answers gets a plain-text 404.
 */
#include "vl/fw/assets/asset_server.hpp"

#include "vl/base/ascii.hpp"
#include "vl/crypto/random.hpp"
#include "vl/fw/assets/limits.hpp"
#include "vl/fw/fatal.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace vl::fw {
namespace {

// Returns the value of one hex digit in either letter case, or -1 so that the caller leaves a
// malformed escape undecoded.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The webview sends the path percent-encoded; table keys are the files' plain names. A '%'
// that starts no valid escape stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both hex digits must lie inside the input; a '%' among the last two characters is copied as
    // it is. For example, "%41" gives 4 * 16 + 1 = 65, which is 'A'.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits just consumed; the loop's own increment passes the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::uint64_t random_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  if (!crypto::fill_random(bytes)) {
    // A page must not go out with a guessable nonce; without OS randomness nothing else is sound.
    fatal("no operating-system randomness for a script nonce");
  }
  std::uint64_t v = 0;
  // The eight bytes are packed big-endian, with the first byte becoming the top eight bits.
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::string to_decimal(std::uint64_t v) {
  std::array<char, 24> buf{};
  // 24 characters exceed the 20 digits of the largest 64-bit value, so the conversion always has
  // room.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  return std::string(buf.data(), end);
}

// Replaces every script placeholder in the page with a fresh number; returns the numbers in page
// order.
std::vector<std::uint64_t> replace_script_placeholders(std::vector<std::uint8_t>& body,
                                                       const AssetServer::NonceSource& nonces) {
  std::vector<std::uint64_t> used;
  const std::string_view token = SCRIPT_NONCE_PLACEHOLDER;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // A page without the placeholder is left untouched and yields no nonces, so no copy is made.
  if (text.find(token) == std::string_view::npos) return used;

  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  std::size_t at = 0;
  // text views the body's original bytes, which stay unchanged until the final move. Each pass
  // copies the bytes between the previous match's end and this match, then the digits of a fresh
  // nonce. The search resumes past the placeholder in the original text, so inserted digits are
  // never searched.
  for (std::size_t hit; (hit = text.find(token, at)) != std::string_view::npos; at = hit + token.size()) {
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(hit));
    const std::uint64_t n = nonces();
    used.push_back(n);
    const std::string digits = to_decimal(n);
    out.insert(out.end(), digits.begin(), digits.end());
  }
  // Copies the tail after the last placeholder.
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  body = std::move(out);
  return used;
}

}  // namespace

const std::string* AssetResponse::header(std::string_view name) const noexcept {
  // Names compare ignoring ASCII case, and the first match in set order wins.
  for (const auto& [k, v] : headers)
    if (ascii::equal_ignoring_case(k, name)) return &v;
  return nullptr;
}

std::string_view content_type_for(std::string_view key) noexcept {
  struct Rule {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Rule RULES[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"xml", "application/xml"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      // A compressed data file is handed over as the bytes it is; no Content-Encoding, or the
      // webview would inflate it before the page's own reader sees it.
      {"gz", "application/gzip"},
      {"pdf", "application/pdf"},
  };
  // Only the last path component's extension counts: for "/a.b/c" the name is "c", which has no
  // dot.
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const Rule& r : RULES)
      if (ascii::equal_ignoring_case(ext, r.ext)) return r.type;
  }
  // A name without a dot, or with an unlisted extension, is sent as opaque bytes.
  return "application/octet-stream";
}

std::string extend_script_src(std::string_view policy, const std::vector<std::string>& sources) {
  std::string added;
  for (const std::string& s : sources) {
    added += ' ';
    added += s;
  }
  // With no sources, the policy is returned byte for byte.
  if (added.empty()) return std::string(policy);

  // Find the "script-src" directive and append after its last non-blank character, leaving every
  // other byte of the configured text as it was.
  std::size_t start = 0;
  // Walks the ';'-separated segments. start can equal the size when the policy ends in ';', which
  // gives an empty segment that is skipped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view segment = policy.substr(start, end - start);
    const auto first = segment.find_first_not_of(" \t\r\n\f");
    if (first != std::string_view::npos) {
      const auto name_end = segment.find_first_of(" \t\r\n\f", first);
      const std::string_view name =
          segment.substr(first, name_end == std::string_view::npos ? std::string_view::npos : name_end - first);
      if (ascii::equal_ignoring_case(name, "script-src")) {
        const auto last = segment.find_last_not_of(" \t\r\n\f");
        // For "script-src 'self'  ; x", last is 16, so " 'nonce-7'" lands at 17, before the two
        // blanks.
        const std::size_t insert_at = start + last + 1;
        std::string out(policy.substr(0, insert_at));
        out += added;
        out += policy.substr(insert_at);
        return out;
      }
    }
    if (end == policy.size()) break;
    start = end + 1;
  }
  // No script-src: scripts fell back to default-src. A new directive must keep the page's own
  // scripts allowed, so it starts with 'self'.
  std::string out(policy);
  // Trailing blanks and semicolons are trimmed so that the new directive follows exactly one "; ".
  // For example, "default-src 'self';" with " 'nonce-7'" becomes "default-src 'self'; script-src
  // 'self' 'nonce-7'".
  const auto last = out.find_last_not_of(" \t\r\n\f;");
  // A policy of only blanks and semicolons is erased entirely, so the result is the new directive
  // alone.
  out.erase(last == std::string::npos ? 0 : last + 1);
  if (!out.empty()) out += "; ";
  out += "script-src 'self'";
  out += added;
  return out;
}

AssetServer::AssetServer(const AssetTable& table, std::string policy, NonceSource nonces)
    : m_table(&table), m_policy(std::move(policy)), m_nonces(std::move(nonces)) {
  // An empty source falls back to OS randomness, and random_nonce calls fatal when the OS gives
  // none.
  if (!m_nonces) m_nonces = random_nonce;
}

AssetResponse AssetServer::serve(const AssetRequest& request) const {
  std::string_view raw = request.path;
  // With no '?' or '#', find_first_of returns npos and substr keeps the whole path.
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Both "/" and "" become index.html here, so the first candidate is already the main page key.
  if (path.empty()) path = assets_limits::INDEX_PAGE;

  // For "/docs", the keys tried are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    std::string(assets_limits::MAIN_PAGE_KEY)};
  AssetResponse response;
  for (const std::string& key : candidates) {
    // lookup_asset also answers nothing when an entry's stream fails to decode, so that entry
    // falls through to the next candidate.
    auto bytes = m_table->lookup_asset(key);
    if (!bytes) continue;
    response.status = 200;
    response.resolved_key = key;
    response.body = std::move(*bytes);
    response.headers.emplace_back("Content-Type", std::string(content_type_for(key)));
    // Placeholders are replaced even when the policy is empty; only the header is then left out.
    // The nonces must exist before the header, which lists them.
    if (is_html_page_key(key)) {
      std::vector<std::string> sources;
      for (std::uint64_t n : replace_script_placeholders(response.body, m_nonces))
        sources.push_back("'nonce-" + to_decimal(n) + "'");
      // Nonces come first in the added sources, followed by the global hash sources and then this
      // page's own.
      for (std::string_view h : m_table->page_csp_hashes(key)) sources.emplace_back(h);
      if (!m_policy.empty())
        response.headers.emplace_back("Content-Security-Policy", extend_script_src(m_policy, sources));
    }
    return response;
  }
  // Reached only when even the main page key has no decodable entry.
  response.status = 404;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return response;
}

}  // namespace vl::fw

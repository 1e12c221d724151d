#include "generator.hpp"
#include "vl/base/ascii.hpp"

namespace vl::assetgen {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// `text` at `at` starts with `word` (ASCII case ignored).
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) noexcept {
  return ascii::starts_with_ignoring_case(text.substr(at), word);
}

// `text` at `at` opens (or closes, with "</") the element `name`: the name must end there.
bool tag_at(std::string_view text, std::size_t at, std::string_view open) noexcept {
  if (!starts_with_ci(text, at, open)) return false;
  const std::size_t after = at + open.size();
  return after == text.size() || is_space(text[after]) || text[after] == '/' || text[after] == '>';
}

// End of the raw text of an element whose content runs to "</name".
std::size_t find_close(std::string_view text, std::size_t from, std::string_view close) noexcept {
  for (std::size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1))
    if (tag_at(text, i, close)) return i;
  return text.size();
}

struct Tag {
  std::size_t end;  // one past '>'
  bool has_src;
};

// Reads the attributes of a start tag whose name ends at `at`.
Tag read_start_tag(std::string_view text, std::size_t at) noexcept {
  bool has_src = false;
  std::size_t i = at;
  while (i < text.size()) {
    while (i < text.size() && (is_space(text[i]) || text[i] == '/')) ++i;
    if (i >= text.size()) break;
    if (text[i] == '>') return {i + 1, has_src};
    const std::size_t name_start = i;
    while (i < text.size() && !is_space(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=') ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    if (name.size() == 3 && starts_with_ci(name, 0, "src")) has_src = true;
    std::size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j < text.size() && text[j] == '=') {
      i = j + 1;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const std::size_t close = text.find(text[i], i + 1);
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        while (i < text.size() && !is_space(text[i]) && text[i] != '>') ++i;
      }
    }
  }
  return {text.size(), has_src};
}

// An HTML parser turns CR LF and lone CR into LF before anything else; the browser hashes the
// script text after that.
std::string normalise_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
    } else if (tag_at(html, i, "<script")) {
      const Tag tag = read_start_tag(html, i + 7);
      const std::size_t close = find_close(html, tag.end, "</script");
      if (!tag.has_src && tag.end <= html.size())
        out.push_back(normalise_newlines(html.substr(tag.end, close - tag.end)));
      i = close;
      if (i < html.size()) ++i;
    } else if (tag_at(html, i, "<style")) {
      // Its content is raw text; a "<script" inside it is not an element.
      const Tag tag = read_start_tag(html, i + 6);
      i = find_close(html, tag.end, "</style");
      if (i < html.size()) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace vl::assetgen

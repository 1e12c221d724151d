#pragma once
// What the reader hands each value to when a text is only checked (check_json). Inline: the
// reader calls it for every key.
#include "kept_memory.hpp"
#include "vl/json/reader.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vl::json::detail {

// Stands in for the assembler when a text is only checked: it follows the nesting and each open
// object's keys (a repeated key is refused as when reading) and builds nothing, but lists the
// members of the outermost object with their texts.
class Checker {
public:
  Checker(std::string_view text, bool wipe) : m_text(text), m_wipe(wipe) {}
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void push(const Value&) const noexcept {}
  void push_text(std::string_view) const noexcept {}
  std::size_t depth() const noexcept { return m_frames.size(); }
  bool in_object() const noexcept { return !m_frames.empty() && m_frames.back().object; }
  void open_array() { open(false); }
  void open_object() { open(true); }
  void close_array() { m_frames.pop_back(); }
  void close_object() {
    m_keys.resize(m_frames.back().start);
    m_frames.pop_back();
  }
  bool add_key(std::string_view key);
  void value_begins(const char* at) noexcept {
    if (depth() == 1) m_value_begin = at;
  }
  void value_ends(const char* at) noexcept {
    if (depth() != 1 || m_value_begin == nullptr) return;
    m_members.back().value = std::string_view(m_value_begin, static_cast<std::size_t>(at - m_value_begin));
    m_value_begin = nullptr;
  }

  CheckedJson take() {
    CheckedJson out;
    out.is_object = m_outer_object;
    out.members = std::move(m_members);
    m_members.clear();
    return out;
  }

private:
  using KeySet = std::unordered_set<std::string_view>;
  struct Frame {
    std::size_t start;  // of its keys in m_keys
    bool object;
    bool sorted = true;  // keys so far in strictly ascending byte order
    std::unique_ptr<KeySet> keys;
  };

  void open(bool object) {
    if (m_frames.empty()) m_outer_object = object;
    m_frames.push_back(Frame{m_keys.size(), object, true, nullptr});
  }

  std::string_view m_text;
  bool m_wipe;
  std::vector<Frame> m_frames;
  std::vector<std::string_view> m_keys;  // the keys of every open object, outermost first
  std::deque<std::string> m_owned;       // keys that had escapes, decoded
  std::vector<MemberText> m_members;
  const char* m_value_begin = nullptr;
  bool m_outer_object = false;
};

inline Checker::~Checker() {
  if (!m_wipe) return;
  for (std::string& key : m_owned) memory::wipe(key.data(), key.size());
  for (MemberText& member : m_members) memory::wipe(member.key.data(), member.key.size());
}

// Keys are mostly a few bytes long and differ in their first byte: that byte decides before a call
// to compare the rest (a document of many small objects spent half its check in those calls). The
// order is the byte order of std::string_view's own comparison.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

inline bool key_equal(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a == b));
}

inline bool Checker::add_key(std::string_view key) {
  // A key with escapes is decoded into the reader's buffer, which the next one overwrites.
  const bool in_text = key.data() >= m_text.data() && key.data() + key.size() <= m_text.data() + m_text.size();
  if (!in_text) key = m_owned.emplace_back(key);
  Frame& frame = m_frames.back();
  const std::size_t count = m_keys.size() - frame.start;
  if (frame.keys) {
    if (!frame.keys->insert(key).second) return false;
  } else if (count != 0 && (!frame.sorted || !key_less(m_keys.back(), key))) {
    // While the keys so far ascend, a greater key cannot repeat one of them. Few members: look
    // through them; many: remember them all in a set from now on.
    frame.sorted = false;
    constexpr std::size_t SCAN_LIMIT = 16;
    if (count <= SCAN_LIMIT) {
      for (std::size_t i = frame.start; i < m_keys.size(); ++i) {
        if (key_equal(m_keys[i], key)) return false;
      }
    } else {
      frame.keys =
          std::make_unique<KeySet>(m_keys.begin() + static_cast<std::ptrdiff_t>(frame.start), m_keys.end(), count * 2);
      if (!frame.keys->insert(key).second) return false;
    }
  }
  m_keys.push_back(key);
  if (depth() == 1) m_members.push_back(MemberText{std::string(key), {}});
  return true;
}

}  // namespace vl::json::detail

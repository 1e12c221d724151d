#pragma once
// The arena that documents keep their nodes and texts in, and the assembler that the reader and
// the builder share: values are collected on a scratch stack while their container is open and
// moved into the arena in one piece when it closes, so every array and member list is contiguous.
#include "vl/json/value.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vl::json::detail {

[[noreturn]] void broken(const char* what) noexcept;
// Frees every pooled arena block.
void clear_block_pool() noexcept;

// What the reader keeps in front of the items of an array or the members of an object whose text
// it found already in the canonical form: that text (a copy in the same arena) and whether a key
// inside it is one a page's object prototype would take.
struct CanonicalText {
  const char* data = nullptr;
  std::uint32_t size = 0;
  bool forbidden_keys = false;
};
static_assert(sizeof(CanonicalText) == 16 && alignof(CanonicalText) <= alignof(Value));

// A node on the scratch stack: a Value that may be copied freely while it is being assembled.
struct Slot : Value {
  Slot() noexcept = default;
  Slot(const Value& v) noexcept : Value(v) {}
  Slot(const Slot&) noexcept = default;
  Slot& operator=(const Slot&) noexcept = default;
};
static_assert(sizeof(Slot) == sizeof(Value));

struct ValueAccess {
  static Slot null() noexcept { return Slot(); }
  static Slot boolean(bool b) noexcept {
    Slot v;
    v.m_kind = Kind::Boolean;
    v.m_u.boolean = b;
    return v;
  }
  static Slot unsigned_integer(std::uint64_t n) noexcept {
    Slot v;
    v.m_kind = Kind::Unsigned;
    v.m_u.u = n;
    return v;
  }
  static Slot negative_integer(std::int64_t n) noexcept {
    Slot v;
    v.m_kind = Kind::Negative;
    v.m_u.i = n;
    return v;
  }
  static Slot signed_integer(std::int64_t n) noexcept {
    return n < 0 ? negative_integer(n) : unsigned_integer(static_cast<std::uint64_t>(n));
  }
  static Slot floating(double d) noexcept {
    Slot v;
    v.m_kind = Kind::Float;
    v.m_u.d = d;
    return v;
  }
  // A string node for bytes already in their final place (arena or literal storage).
  static Slot text_at(const char* data, std::size_t size) noexcept {
    Slot v;
    v.m_kind = Kind::String;
    v.m_u.text = data;
    v.m_size = static_cast<std::uint32_t>(size);
    return v;
  }
  static Slot inline_text(std::string_view s) noexcept {
    Slot v;
    v.m_kind = Kind::String;
    v.m_flags = Value::INLINE_TEXT;
    std::memcpy(v.m_u.inline_text, s.data(), s.size());
    v.m_size = static_cast<std::uint32_t>(s.size());
    return v;
  }
  static Slot array(const Value* items, std::size_t n) noexcept {
    Slot v;
    v.m_kind = Kind::Array;
    v.m_u.items = items;
    v.m_size = static_cast<std::uint32_t>(n);
    return v;
  }
  static Slot object(const Member* members, std::size_t n, bool utf16_order) noexcept {
    Slot v;
    v.m_kind = Kind::Object;
    v.m_u.members = members;
    v.m_size = static_cast<std::uint32_t>(n);
    v.m_flags = utf16_order ? Value::UTF16_ORDER : 0;
    return v;
  }
  static bool needs_utf16_order(const Value& object) noexcept { return (object.m_flags & Value::UTF16_ORDER) != 0; }
  static void mark_canonical_text(Value& container) noexcept { container.m_flags |= Value::CANONICAL_TEXT; }
  // The text kept in front of a container's items or members; null when none was kept.
  static const CanonicalText* canonical_text(const Value& v) noexcept {
    if ((v.m_flags & Value::CANONICAL_TEXT) == 0) return nullptr;
    const void* first = v.m_kind == Kind::Array    ? static_cast<const void*>(v.m_u.items)
                        : v.m_kind == Kind::Object ? static_cast<const void*>(v.m_u.members)
                                                   : nullptr;
    if (first == nullptr) return nullptr;
    return reinterpret_cast<const CanonicalText*>(static_cast<const char*>(first) - sizeof(CanonicalText));
  }
  // A string held in its node: its bytes in the low bytes of one word, the rest zero.
  static bool is_inline_text(const Value& v) noexcept { return (v.m_flags & Value::INLINE_TEXT) != 0; }
  static std::uint64_t inline_word(const Value& v) noexcept { return v.m_u.u; }
  // Byte order and equality of two string nodes. Two texts held in their nodes compare as words:
  // zero padding after the shorter one sorts it first, or the lengths decide.
  static bool text_less(const Value& a, const Value& b) noexcept {
    if ((a.m_flags & b.m_flags & Value::INLINE_TEXT) != 0) {
      const std::uint64_t x = std::byteswap(a.m_u.u), y = std::byteswap(b.m_u.u);
      return x != y ? x < y : a.m_size < b.m_size;
    }
    return a.as_string() < b.as_string();
  }
  static bool text_equal(const Value& a, const Value& b) noexcept {
    if ((a.m_flags & b.m_flags & Value::INLINE_TEXT) != 0) return a.m_u.u == b.m_u.u && a.m_size == b.m_size;
    return a.as_string() == b.as_string();
  }
  static void assign(Value& to, const Value& from) noexcept { to = from; }
};

// Largest text held inside its node.
inline constexpr std::size_t INLINE_TEXT_BYTES = 8;
// Sizes of one arena's ordinary blocks; a larger request gets a block of its own.
inline constexpr std::size_t FIRST_BLOCK_BYTES = 4 * 1024;
inline constexpr std::size_t LARGEST_BLOCK_BYTES = 2 * 1024 * 1024;
// Append-only memory for the nodes and texts of documents. Blocks of the ordinary sizes come from
// and go back to a process-wide pool (within the budget of kept memory), so reading one request
// after another allocates nothing. Every block is wiped as the arena releases it, over what was
// written into it (a new block over its whole size: what the allocator gave may hold anything), so
// a block waits in the pool all zero whatever document it held.
class Arena {
public:
  explicit Arena(std::size_t size_hint = 0) noexcept;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align) {
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(m_next) + (align - 1)) & ~(std::uintptr_t(align) - 1);
    if (at + bytes <= reinterpret_cast<std::uintptr_t>(m_end) && m_next != nullptr) {
      m_next = reinterpret_cast<char*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return allocate_slow(bytes, align);
  }
  const char* copy_text(std::string_view s) {
    char* out = static_cast<char*>(allocate(s.size(), 1));
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    return out;
  }

  // Arenas that nodes of this one point into (a document built from parts of others).
  void keep(std::shared_ptr<const Arena> other) { m_kept.push_back(std::move(other)); }

  // The length of the text read into this arena; 0 for one built in code.
  std::size_t text_bytes() const noexcept { return m_text_bytes; }

private:
  struct Block {
    char* data;
    std::size_t size;
    std::size_t written;  // the bytes from data on that are wiped at release
  };
  void* allocate_slow(std::size_t bytes, std::size_t align);
  // The block being filled has been written up to m_next.
  void note_written() noexcept;

  char* m_next = nullptr;
  char* m_end = nullptr;
  std::size_t m_next_block;
  std::size_t m_text_bytes;
  std::size_t m_current = 0;  // the block being filled, when m_next is set
  std::vector<Block> m_blocks;
  std::vector<std::shared_ptr<const Arena>> m_kept;
};

// Collects values and closes containers into an arena. The scratch stack is left wiped over every
// slot the assembler filled (short texts and numbers sit in the slots themselves).
class Assembler {
public:
  explicit Assembler(std::vector<Slot>& scratch, std::size_t size_hint = 0);
  ~Assembler();

  Arena& arena() noexcept { return *m_arena; }

  void push(const Value& v) { m_scratch.push_back(v); }
  void push_text(std::string_view s) {
    if (s.size() <= INLINE_TEXT_BYTES) {
      m_scratch.push_back(ValueAccess::inline_text(s));
    } else {
      m_scratch.push_back(ValueAccess::text_at(m_arena->copy_text(s), s.size()));
    }
  }
  // A copy of any value, its texts and containers copied into this arena.
  void push_copy(const Value& v);

  std::size_t depth() const noexcept { return m_frames.size(); }
  bool in_object() const noexcept { return !m_frames.empty() && m_frames.back().object; }

  void open_array() { m_frames.push_back(Frame{m_scratch.size(), false, true, false, nullptr}); }
  void open_object() { m_frames.push_back(Frame{m_scratch.size(), true, true, false, nullptr}); }
  void close_array();
  void close_object();
  // The same, with room made in front of the items or members for the container's canonical text
  // and the node marked as having one; the room is answered for the caller to fill (null for an
  // empty container, which keeps none).
  CanonicalText* close_array_keeping_text();
  CanonicalText* close_object_keeping_text();

  // Whether the keys of the innermost (object) frame came in the canonical order: strictly
  // ascending by UTF-16 code units.
  bool keys_in_canonical_order() const noexcept {
    // Byte order is UTF-16 order unless a key holds a character at or above U+E000.
    const Frame& frame = m_frames.back();
    return frame.utf16 ? keys_in_utf16_order() : frame.sorted;
  }

  // Adds the key of the next member of the open object (pushed like a text); false when the object
  // already has a member with the same key, in which case nothing is added.
  bool add_key(std::string_view key);

  // The one value left once every container is closed, with the arena that holds it.
  Document finish();
  void reset();

private:
  struct KeyHash {
    const std::vector<Slot>* scratch;
    std::size_t operator()(std::size_t i) const noexcept {
      return std::hash<std::string_view>()((*scratch)[i].as_string());
    }
  };
  struct KeyEqual {
    const std::vector<Slot>* scratch;
    bool operator()(std::size_t a, std::size_t b) const noexcept {
      return (*scratch)[a].as_string() == (*scratch)[b].as_string();
    }
  };
  using KeySet = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  struct Frame {
    std::size_t start;
    bool object;
    bool sorted = true;  // keys so far in strictly ascending byte order
    bool utf16 = false;  // a key holds a byte that UTF-16 order may rank differently
    std::unique_ptr<KeySet> keys;
  };

  bool keys_in_utf16_order() const noexcept;
  // Before the stack shrinks: the slots above its new top were filled.
  void note_peak() noexcept { m_peak = std::max(m_peak, m_scratch.size()); }
  template <bool KeepText>
  CanonicalText* close_array_as();
  template <bool KeepText>
  CanonicalText* close_object_as();

  std::vector<Slot>& m_scratch;
  std::shared_ptr<Arena> new_arena() const;

  std::shared_ptr<Arena> m_arena;
  std::size_t m_size_hint;
  std::size_t m_peak = 0;  // the most slots the stack has held
  std::vector<Frame> m_frames;
};

}  // namespace vl::json::detail

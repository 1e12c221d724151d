/*
 * Holds the arena memory behind parsed and built JSON values, the assembler that turns a stack of
 * pushed slots into arrays and objects, read access to values, and the Document and Builder built
 * on them. Arenas take blocks from one process-wide pool, grow by doubling, and wipe what they
 * wrote before handing blocks back. The assembler keeps values on a scratch stack with one frame
 * per open container; closing a frame copies its slots into the arena and leaves one container
 * slot in their place. finish() moves the single remaining value and its arena into a Document.
 * Objects keep their members sorted by key bytes, which find() and operator== rely on, and edits
 * by pointer rebuild the whole value through a Builder.
 */
#include "vl/json/value.hpp"

#include "assembler.hpp"
#include "kept_memory.hpp"
#include "vl/json/writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace vl::json {
namespace detail {

// Reports an unrecoverable misuse on stderr and ends the process; nothing returns from it.
void broken(const char* what) noexcept {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

namespace {

// What a block of `size` bytes takes: page aligned, and from the largest size on in whole 2 MiB.
std::size_t block_alignment(std::size_t size) noexcept {
  return size >= LARGEST_BLOCK_BYTES ? LARGEST_BLOCK_BYTES : FIRST_BLOCK_BYTES;
}
std::size_t block_bytes(std::size_t size) noexcept {
  const std::size_t align = block_alignment(size);
  // Rounds up to a multiple of the alignment, which has to be a power of two for the mask to work;
  // for example, a size just over 3 MiB becomes 4 MiB.
  return (size + align - 1) & ~(align - 1);
}

// Memory for a block of block_bytes(size).
char* new_block(std::size_t size) {
  const std::size_t align = block_alignment(size);
  const std::size_t rounded = block_bytes(size);
  // aligned_alloc needs a size that is a multiple of the alignment, which block_bytes gives; a
  // null answer becomes bad_alloc.
  void* p = std::aligned_alloc(align, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

// Freed ordinary blocks by size class (powers of two from FIRST_BLOCK_BYTES up), kept while the
// budget of kept memory has room for them.
class BlockPool {
public:
  // One free list for each power of two from FIRST_BLOCK_BYTES to LARGEST_BLOCK_BYTES. class_of
  // takes the base-2 logarithm of the ratio, so a block of 4 × FIRST_BLOCK_BYTES is class 2. Only
  // sizes that pass is_ordinary fit this scheme.
  static constexpr std::size_t CLASSES = std::countr_zero(LARGEST_BLOCK_BYTES / FIRST_BLOCK_BYTES) + 1;

  static std::size_t class_of(std::size_t size) noexcept {
    return static_cast<std::size_t>(std::countr_zero(size / FIRST_BLOCK_BYTES));
  }

  // `fresh`: the block is new, and holds whatever the allocator left in it; a kept one is zero.
  char* take(std::size_t size, bool& fresh) {
    {
      std::lock_guard lock(m_mutex);
      auto& list = m_free[class_of(size)];
      if (!list.empty()) {
        char* block = list.back();
        list.pop_back();
        // The block leaves the kept budget as it leaves the pool.
        release_kept(size);
        fresh = false;
        return block;
      }
    }
    fresh = true;
    return new_block(size);
  }

  void give(char* block, std::size_t size) noexcept {
    {
      std::lock_guard lock(m_mutex);
      // A block is kept only if the kept-memory budget accepts its size; otherwise, or if its list
      // cannot grow, it is freed at once.
      if (claim_kept(size)) {
        try {
          m_free[class_of(size)].push_back(block);
          return;
        } catch (...) {
          // No room to remember it: release it below.
          release_kept(size);
        }
      }
    }
    std::free(block);
  }

  // A block of its own for a large text or container: the smallest kept one with room for `size`
  // bytes, or a new one; its whole size is answered in `size`.
  char* take_large(std::size_t& size, bool& fresh) {
    {
      std::lock_guard lock(m_mutex);
      auto best = m_large.end();
      // Best fit: the smallest kept block of at least `size` bytes, found by a linear pass over at
      // most LARGE_KEPT_COUNT entries.
      for (auto it = m_large.begin(); it != m_large.end(); ++it) {
        if (it->second >= size && (best == m_large.end() || it->second < best->second)) best = it;
      }
      if (best != m_large.end()) {
        char* block = best->first;
        size = best->second;
        m_large.erase(best);
        release_kept(size);
        fresh = false;
        return block;
      }
    }
    // A new block is rounded up with block_bytes, and the caller learns that rounded size.
    size = block_bytes(size);
    fresh = true;
    return new_block(size);
  }

  // A large block waits for the next large document while the budget has room: a new one costs a
  // fault and a zeroed page for every page of it, far more than reading the text that fills it.
  void give_large(char* block, std::size_t size) noexcept {
    {
      std::lock_guard lock(m_mutex);
      // The count check keeps emplace_back within the capacity reserved in the constructor.
      if (m_large.size() < LARGE_KEPT_COUNT && claim_kept(size)) {
        m_large.emplace_back(block, size);  // within the reserved room: no allocation
        return;
      }
    }
    std::free(block);
  }

  void clear() noexcept {
    std::lock_guard lock(m_mutex);
    for (std::size_t c = 0; c < CLASSES; ++c) {
      for (char* block : m_free[c]) {
        std::free(block);
        // A block in class c is FIRST_BLOCK_BYTES << c bytes, the size that was claimed when it
        // was kept.
        release_kept(FIRST_BLOCK_BYTES << c);
      }
      m_free[c].clear();
    }
    for (auto& [block, size] : m_large) {
      std::free(block);
      release_kept(size);
    }
    m_large.clear();
  }

  BlockPool() { m_large.reserve(LARGE_KEPT_COUNT); }

private:
  // Large blocks kept at most, as many as the process's buffer pool keeps of each kind: one
  // document's large text, and one more for a call beside it.
  static constexpr std::size_t LARGE_KEPT_COUNT = memory::KEPT_COUNT;

  std::mutex m_mutex;
  std::vector<char*> m_free[CLASSES];
  std::vector<std::pair<char*, std::size_t>> m_large;
};

BlockPool& pool() {
  // Never destroyed: documents in static storage may release blocks during exit.
  static BlockPool* instance = new BlockPool();
  return *instance;
}

// These are the sizes take() serves. A block from take_large whose size happens to pass this test
// goes back to the ordinary lists when released.
bool is_ordinary(std::size_t size) noexcept {
  return size >= FIRST_BLOCK_BYTES && size <= LARGEST_BLOCK_BYTES && std::has_single_bit(size);
}

}  // namespace

// Frees every kept block and returns its size to the budget; live arenas keep their blocks.
void clear_block_pool() noexcept { pool().clear(); }

// The first block doubles from FIRST_BLOCK_BYTES until the hint fits or the largest size is
// reached, so a hint of 3 × FIRST_BLOCK_BYTES gives 4 × FIRST_BLOCK_BYTES.
Arena::Arena(std::size_t size_hint) noexcept : m_text_bytes(size_hint) {
  // The first block fits a small document whole; a large one starts with the largest block.
  std::size_t first = FIRST_BLOCK_BYTES;
  while (first < size_hint && first < LARGEST_BLOCK_BYTES) first *= 2;
  m_next_block = first;
}

// Raises the current block's high-water mark to where allocation has reached; before any block
// exists m_next is null and nothing is noted. The mark bounds what the destructor wipes.
void Arena::note_written() noexcept {
  if (m_next == nullptr) return;
  Block& current = m_blocks[m_current];
  current.written = std::max(current.written, static_cast<std::size_t>(m_next - current.data));
}

// Each block is wiped up to its mark before it goes back to the pool, which is what lets take()
// hand out kept blocks as zero.
Arena::~Arena() {
  note_written();
  for (const Block& b : m_blocks) {
    // Any document may hold a payload or a secret, and a kept block waits for another's: nothing
    // of this one stays in it.
    memory::wipe(b.data, b.written);
    if (is_ordinary(b.size)) {
      pool().give(b.data, b.size);
    } else {
      pool().give_large(b.data, b.size);
    }
  }
}

// Called when the current block lacks room. `need` adds `align`, so aligning the start can never
// push the data past the block.
void* Arena::allocate_slow(std::size_t bytes, std::size_t align) {
  const std::size_t need = bytes + align;
  // An ordinary block starts at the next block size and doubles until `need` fits.
  std::size_t size = m_next_block;
  // Only a request larger than half the largest block and larger than the next ordinary size gets
  // a block of its own; the bump pointer keeps serving the current block afterwards.
  if (need > LARGEST_BLOCK_BYTES / 2 && need > size) {
    // A large text or container gets a block of its own; the current block stays in use.
    m_blocks.reserve(m_blocks.size() + 1);
    std::size_t whole = need;
    bool fresh = false;
    char* data = pool().take_large(whole, fresh);
    // A fresh block may hold leftover allocator bytes, so its mark is its whole size; in a kept
    // one, only the `need` bytes used here can differ from zero.
    m_blocks.push_back(Block{data, whole, fresh ? whole : need});
    // Rounds the start up to `align`, a power of two.
    auto at = (reinterpret_cast<std::uintptr_t>(data) + (align - 1)) & ~(std::uintptr_t(align) - 1);
    return reinterpret_cast<void*>(at);
  }
  while (size < need) size *= 2;
  m_blocks.reserve(m_blocks.size() + 1);
  bool fresh = false;
  char* data = pool().take(size, fresh);
  // The block being left records how far it was filled before m_current moves.
  note_written();
  m_current = m_blocks.size();
  m_blocks.push_back(Block{data, size, fresh ? size : 0});
  m_next = data;
  m_end = data + size;
  // The next block is twice this one, up to the largest size.
  if (m_next_block < LARGEST_BLOCK_BYTES) m_next_block = std::min(size * 2, LARGEST_BLOCK_BYTES);
  // Retries in the new block, which now has at least `need` bytes free.
  return allocate(bytes, align);
}

// The scratch stack belongs to the caller and outlives the assembler; every arena made here gets
// the same size hint.
Assembler::Assembler(std::vector<Slot>& scratch, std::size_t size_hint) : m_scratch(scratch), m_size_hint(size_hint) {
  m_arena = new_arena();
}

Assembler::~Assembler() {
  // A stack kept from a larger read is wiped only as far as this one filled it.
  note_peak();
  // The wipe stays within the stack's capacity, whatever m_peak holds.
  memory::wipe(m_scratch.data(), std::min(m_peak, m_scratch.capacity()) * sizeof(Slot));
}

std::shared_ptr<Arena> Assembler::new_arena() const { return std::make_shared<Arena>(m_size_hint); }

// Drops every open container and value and starts a new arena; the old arena lives on only in
// documents that already hold it.
void Assembler::reset() {
  note_peak();
  m_scratch.clear();
  m_frames.clear();
  m_arena = new_arena();
}

namespace {

// Room for `n` nodes of type T in the arena, behind a CanonicalText when `KeepText`.
template <class T, bool KeepText>
T* container_room(Arena& arena, std::size_t n, CanonicalText*& text) {
  // The header's size must be a multiple of T's alignment, so the nodes right after it stay
  // aligned.
  static_assert(sizeof(CanonicalText) % alignof(T) == 0);
  if constexpr (!KeepText) {
    return static_cast<T*>(arena.allocate(n * sizeof(T), alignof(T)));
  } else {
    char* at = static_cast<char*>(arena.allocate(sizeof(CanonicalText) + n * sizeof(T), alignof(T)));
    text = new (at) CanonicalText{};
    return reinterpret_cast<T*>(at + sizeof(CanonicalText));
  }
}

}  // namespace

template <bool KeepText>
CanonicalText* Assembler::close_array_as() {
  Frame& frame = m_frames.back();
  // The array's items are the slots from frame.start to the top; an empty array stores a null
  // pointer.
  const std::size_t n = m_scratch.size() - frame.start;
  Value* items = nullptr;
  CanonicalText* text = nullptr;
  if (n != 0) {
    items = container_room<Value, KeepText>(*m_arena, n, text);
    // Slots are copied bytewise into the arena as Values.
    std::memcpy(static_cast<void*>(items), m_scratch.data() + frame.start, n * sizeof(Value));
  }
  // The peak is noted before the stack shrinks, so the destructor's wipe still covers these slots.
  note_peak();
  m_scratch.resize(frame.start);
  m_frames.pop_back();
  m_scratch.push_back(ValueAccess::array(items, n));
  if (KeepText && text != nullptr) ValueAccess::mark_canonical_text(m_scratch.back());
  return text;
}

template <bool KeepText>
CanonicalText* Assembler::close_object_as() {
  Frame& frame = m_frames.back();
  // Keys and values alternate on the stack, so n is half the slot count, and each key and value
  // pair is copied as one Member.
  const std::size_t n = (m_scratch.size() - frame.start) / 2;
  Member* members = nullptr;
  CanonicalText* text = nullptr;
  if (n != 0) {
    members = container_room<Member, KeepText>(*m_arena, n, text);
    std::memcpy(static_cast<void*>(members), m_scratch.data() + frame.start, n * sizeof(Member));
    // frame.sorted stays true only while every key was greater than the one before; otherwise
    // members are sorted by key bytes, the order find() searches.
    if (!frame.sorted) {
      std::sort(members, members + n,
                [](const Member& a, const Member& b) { return ValueAccess::text_less(a.m_key, b.m_key); });
    }
  }
  // Read before pop_back destroys the frame.
  const bool utf16 = frame.utf16;
  note_peak();
  m_scratch.resize(frame.start);
  m_frames.pop_back();
  m_scratch.push_back(ValueAccess::object(members, n, utf16));
  if (KeepText && text != nullptr) ValueAccess::mark_canonical_text(m_scratch.back());
  return text;
}

void Assembler::close_array() { close_array_as<false>(); }
void Assembler::close_object() { close_object_as<false>(); }
CanonicalText* Assembler::close_array_keeping_text() { return close_array_as<true>(); }
CanonicalText* Assembler::close_object_keeping_text() { return close_object_as<true>(); }

// Whether the open object's keys, every second slot from frame.start, strictly ascend by UTF-16
// code units.
bool Assembler::keys_in_utf16_order() const noexcept {
  const Frame& frame = m_frames.back();
  const std::size_t end = m_scratch.size();
  for (std::size_t i = frame.start + 2; i < end; i += 2) {
    if (compare_utf16_keys(m_scratch[i - 2].as_string(), m_scratch[i].as_string()) >= 0) return false;
  }
  return true;
}

bool Assembler::add_key(std::string_view key) {
  Frame& frame = m_frames.back();
  // The members already complete, before this key is pushed.
  const std::size_t count = (m_scratch.size() - frame.start) / 2;
  push_text(key);
  const std::size_t at = m_scratch.size() - 1;
  // The first key cannot repeat anything, and once a key set exists the check happens when the key
  // is inserted below.
  if (count != 0 && !frame.keys) {
    // While the keys so far ascend, a greater key cannot repeat one of them.
    if (!frame.sorted || !ValueAccess::text_less(m_scratch[at - 2], m_scratch[at])) {
      frame.sorted = false;
      // Few members: look through them; many: remember them all in a set from now on.
      constexpr std::size_t SCAN_LIMIT = 16;
      // Up to 16 earlier keys are compared one by one. With more, a set of stack indices is built
      // from every earlier key, and from then on this key and each later one is checked by
      // insertion. For example, the 18th key arriving out of order starts the set.
      if (count <= SCAN_LIMIT) {
        for (std::size_t i = frame.start; i < at; i += 2) {
          if (ValueAccess::text_equal(m_scratch[i], m_scratch[at])) {
            note_peak();
            // A rejected key is taken back off the stack, leaving the object as it was.
            m_scratch.pop_back();
            return false;
          }
        }
      } else {
        frame.keys = std::make_unique<KeySet>(count * 2, KeyHash{&m_scratch}, KeyEqual{&m_scratch});
        for (std::size_t i = frame.start; i < at; i += 2) frame.keys->insert(i);
      }
    }
  }
  if (!frame.utf16) {
    for (char c : key) {
      // A UTF-8 lead byte of 0xEE or above starts a character at or above U+E000, where byte order
      // and UTF-16 order differ; continuation bytes never reach this value.
      if (static_cast<unsigned char>(c) >= 0xEE) {
        frame.utf16 = true;
        break;
      }
    }
  }
  if (frame.keys) {
    if (!frame.keys->insert(at).second) {
      note_peak();
      m_scratch.pop_back();
      return false;
    }
  }
  return true;
}

// Rebuilds `v` node by node on this stack, so the copy lives in the current arena, not the
// source's.
void Assembler::push_copy(const Value& v) {
  switch (v.kind()) {
    case Kind::String: push_text(v.as_string()); return;
    case Kind::Array:
      open_array();
      for (const Value& item : v.items()) push_copy(item);
      close_array();
      return;
    case Kind::Object: {
      // Already in byte order with unique keys: the members copy across as they are.
      open_object();
      // Keys go in through push_text, which skips add_key's duplicate and order checks, and the
      // UTF-16 flag is taken from the source rather than scanned again.
      m_frames.back().utf16 = ValueAccess::needs_utf16_order(v);
      for (const Member& m : v.members()) {
        push_text(m.key());
        push_copy(m.value());
      }
      close_object();
      return;
    }
    // Scalars fit in one slot and are copied as they are.
    default: m_scratch.push_back(Slot(v)); return;
  }
}

Document Assembler::finish() {
  // Exactly one finished value must be on the stack, with no container open.
  if (!m_frames.empty() || m_scratch.size() != 1) broken("a JSON value was finished before it was complete");
  Document out;
  ValueAccess::assign(out, m_scratch.back());
  out.m_arena = std::move(m_arena);
  note_peak();
  m_scratch.clear();
  // The document takes the arena; later values start in a new one.
  m_arena = new_arena();
  return out;
}

}  // namespace detail

using detail::ValueAccess;

namespace types {

// Integers convert to double, which rounds above 2^53; values that are not numbers give 0.0.
double Value::number() const noexcept {
  switch (m_kind) {
    case Kind::Unsigned: return static_cast<double>(m_u.u);
    case Kind::Negative: return static_cast<double>(m_u.i);
    case Kind::Float: return m_u.d;
    default: return 0.0;
  }
}

std::span<const Value> Value::items() const noexcept {
  if (m_kind != Kind::Array) return {};
  return {m_u.items, m_size};
}

std::span<const Member> Value::members() const noexcept {
  if (m_kind != Kind::Object) return {};
  return {m_u.members, m_size};
}

// Finds the first key not less than `key`. For example, with keys a, c, e and a search for c: half
// 1 gives c, not less, so n becomes 1; half 0 gives a, less, so first moves to c and n to 0; c
// matches. Non-objects and missing keys give null.
const Value* Value::find(std::string_view key) const noexcept {
  if (m_kind != Kind::Object) return nullptr;
  const Member* first = m_u.members;
  std::size_t n = m_size;
  // Binary search over the byte-ordered keys.
  while (n > 0) {
    std::size_t half = n / 2;
    if (first[half].key() < key) {
      first += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  if (first != m_u.members + m_size && first->key() == key) return &first->m_value;
  return nullptr;
}

// One shared null serves every failed lookup, so the references returned stay valid.
const Value& Value::null_value() noexcept {
  static const detail::Slot null;
  return null;
}

const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* v = find(key);
  return v != nullptr ? *v : null_value();
}

const Value& Value::element(std::size_t index) const noexcept {
  if (m_kind != Kind::Array || index >= m_size) return null_value();
  return m_u.items[index];
}

// Kinds must match, so Unsigned 1 and Float 1.0 differ. Objects compare member by member in stored
// order, which is their sorted key order.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.as_bool() == b.as_bool();
    case Kind::Unsigned: return a.as_u64() == b.as_u64();
    case Kind::Negative: return a.as_i64() == b.as_i64();
    case Kind::Float: return a.as_double() == b.as_double();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      auto x = a.items();
      auto y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      auto x = a.members();
      auto y = b.members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key() != y[i].key() || !(x[i].value() == y[i].value())) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace types

// ---- Document ----

Document::Document(bool b) noexcept { ValueAccess::assign(*this, ValueAccess::boolean(b)); }
Document::Document(double d) noexcept { ValueAccess::assign(*this, ValueAccess::floating(d)); }
void Document::set_integer(std::int64_t n) noexcept { ValueAccess::assign(*this, ValueAccess::signed_integer(n)); }
void Document::set_unsigned(std::uint64_t n) noexcept { ValueAccess::assign(*this, ValueAccess::unsigned_integer(n)); }

// Texts up to INLINE_TEXT_BYTES live in the value itself; longer ones are copied into an arena of
// their own, sized by the text.
Document::Document(std::string_view text) {
  if (text.size() <= detail::INLINE_TEXT_BYTES) {
    ValueAccess::assign(*this, ValueAccess::inline_text(text));
    return;
  }
  auto arena = std::make_shared<detail::Arena>(text.size());
  ValueAccess::assign(*this, ValueAccess::text_at(arena->copy_text(text), text.size()));
  m_arena = std::move(arena);
}

// Copies share the arena; no nodes are duplicated.
Document::Document(const Document& other) noexcept : Value(other), m_arena(other.m_arena) {}

Document::Document(Document&& other) noexcept : Value(other), m_arena(std::move(other.m_arena)) {
  // The moved-from document is left null rather than pointing into the arena it gave away.
  ValueAccess::assign(other, ValueAccess::null());
}

Document& Document::operator=(const Document& other) noexcept {
  if (this != &other) {
    Value::operator=(other);
    m_arena = other.m_arena;
  }
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    Value::operator=(other);
    m_arena = std::move(other.m_arena);
    ValueAccess::assign(other, ValueAccess::null());
  }
  return *this;
}

Document::~Document() = default;

// Makes a deep copy into a new arena, so the result no longer depends on the arena that holds
// `value`.
Document Document::copy_of(const Value& value) {
  Builder b;
  b.value(value);
  return b.finish();
}

std::size_t Document::read_text_bytes() const noexcept { return m_arena ? m_arena->text_bytes() : 0; }

// `part` must lie in this document's arena, and the result keeps that arena alive for as long as
// the result lives.
Document Document::share(const Value& part) const noexcept {
  Document out;
  ValueAccess::assign(out, part);
  out.m_arena = m_arena;
  return out;
}

namespace {

// "~1" is "/" and "~0" is "~" in a pointer's reference tokens.
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // A `~` followed by anything else stays as it is.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// An empty pointer means the whole document and gives no tokens; otherwise it must start with `/`
// and each slash starts a token, so "/" is one empty token and "/a/0" gives a and 0.
std::vector<std::string> pointer_tokens(std::string_view pointer, bool& ok) {
  std::vector<std::string> tokens;
  ok = pointer.empty() || pointer[0] == '/';
  if (!ok || pointer.empty()) return tokens;
  std::size_t at = 1;
  for (;;) {
    std::size_t slash = pointer.find('/', at);
    tokens.push_back(unescape_token(pointer.substr(at, slash == std::string_view::npos ? pointer.npos : slash - at)));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return tokens;
}

std::optional<std::size_t> array_index(const std::string& token) {
  // Only plain decimal digits with no leading zero: "0" and "12" pass, while "01", "-" and "" do
  // not.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Copies `v` into the builder with the change at tokens[depth..] applied; false when the path
// does not lead anywhere.
bool rebuild(Builder& b, const Value& v, const std::vector<std::string>& tokens, std::size_t depth,
             const Init* replacement) {
  // Reached only when setting, because an erase skips its target before it would recurse into it.
  if (depth == tokens.size()) {
    b.item(*replacement);
    return true;
  }
  const std::string& token = tokens[depth];
  const bool last = depth + 1 == tokens.size();
  if (v.is_object()) {
    const Value* target = v.find(token);
    // A missing key fails unless it is the last token of a set, where the member is added.
    if (target == nullptr && !(last && replacement != nullptr)) return false;
    b.begin_object();
    for (const Member& m : v.members()) {
      if (m.key() == token) {
        // Erase: the member is left out of the copy.
        if (last && replacement == nullptr) continue;
        b.key(m.key());
        if (!rebuild(b, m.value(), tokens, depth + 1, replacement)) return false;
      } else {
        // Members off the path are copied whole.
        b.key(m.key()).value(m.value());
      }
    }
    // The added member is sorted into place when the object closes.
    if (target == nullptr) b.key(token).item(*replacement);
    b.end_object();
    return true;
  }
  if (v.is_array()) {
    auto items = v.items();
    // "-" appends after the last item, and only when it ends a set; in every other case the index
    // must name an existing item.
    const bool append = token == "-" && last && replacement != nullptr;
    auto index = array_index(token);
    if (!append && (!index || *index >= items.size())) return false;
    b.begin_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!append && i == *index) {
        if (last && replacement == nullptr) continue;
        if (!rebuild(b, items[i], tokens, depth + 1, replacement)) return false;
      } else {
        b.value(items[i]);
      }
    }
    if (append) b.item(*replacement);
    b.end_array();
    return true;
  }
  // Scalars have no children, so a token left over fails.
  return false;
}

}  // namespace

// On failure the document is left unchanged; on success it is rebuilt whole in a new arena, so
// each set copies everything. An empty pointer replaces the whole value.
bool Document::set(std::string_view pointer, const Init& value) {
  bool ok = false;
  auto tokens = pointer_tokens(pointer, ok);
  if (!ok) return false;
  Builder b;
  if (!rebuild(b, *this, tokens, 0, &value)) return false;
  *this = b.finish();
  return true;
}

bool Document::erase(std::string_view pointer) {
  bool ok = false;
  auto tokens = pointer_tokens(pointer, ok);
  // An empty pointer, which would name the whole document, is refused.
  if (!ok || tokens.empty()) return false;
  Builder b;
  if (!rebuild(b, *this, tokens, 0, nullptr)) return false;
  *this = b.finish();
  return true;
}

// ---- Builder ----

namespace detail {
// The scratch stack lives beside the assembler, which refers to it.
struct BuilderState {
  // Declared first, so it exists before the assembler takes a reference to it.
  std::vector<Slot> scratch;
  Assembler assembler{scratch};
};
}  // namespace detail

// The state sits on the heap, so the assembler's reference to the scratch stack does not depend on
// where the Builder lives.
Builder::Builder() : m_state(std::make_unique<detail::BuilderState>()), m_assembler(&m_state->assembler) {}

Builder::~Builder() = default;

Builder& Builder::null() {
  m_assembler->push(ValueAccess::null());
  return *this;
}
Builder& Builder::boolean(bool b) {
  m_assembler->push(ValueAccess::boolean(b));
  return *this;
}
Builder& Builder::unsigned_integer(std::uint64_t n) {
  m_assembler->push(ValueAccess::unsigned_integer(n));
  return *this;
}
Builder& Builder::signed_integer(std::int64_t n) {
  m_assembler->push(ValueAccess::signed_integer(n));
  return *this;
}
Builder& Builder::floating(double d) {
  m_assembler->push(ValueAccess::floating(d));
  return *this;
}
Builder& Builder::string(std::string_view text) {
  // A longer text aborts the process rather than returning an error.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) detail::broken("JSON text too long");
  m_assembler->push_text(text);
  return *this;
}
Builder& Builder::value(const Value& v) {
  m_assembler->push_copy(v);
  return *this;
}
Builder& Builder::item(const Init& init) {
  // An Init that wraps a Value is copied deep; otherwise its own kind picks the scalar, and any
  // other kind gives null.
  if (init.m_value != nullptr) return value(*init.m_value);
  switch (init.m_kind) {
    case Kind::Null: return null();
    case Kind::Boolean: return boolean(init.m_u.boolean);
    case Kind::Unsigned: return unsigned_integer(init.m_u.u);
    case Kind::Negative: return signed_integer(init.m_u.i);
    case Kind::Float: return floating(init.m_u.d);
    case Kind::String: return string(init.m_text);
    default: return null();
  }
}
Builder& Builder::begin_array() {
  m_assembler->open_array();
  return *this;
}
Builder& Builder::end_array() {
  // Ending with nothing open, or with an object open, aborts the process.
  if (m_assembler->depth() == 0 || m_assembler->in_object()) detail::broken("JSON builder: no array to end");
  m_assembler->close_array();
  return *this;
}
Builder& Builder::begin_object() {
  m_assembler->open_object();
  return *this;
}
Builder& Builder::key(std::string_view k) {
  if (!m_assembler->in_object()) detail::broken("JSON builder: a key outside an object");
  // A repeated key aborts the process.
  if (!m_assembler->add_key(k)) detail::broken("JSON builder: the same key twice in one object");
  return *this;
}
Builder& Builder::end_object() {
  if (!m_assembler->in_object()) detail::broken("JSON builder: no object to end");
  m_assembler->close_object();
  return *this;
}
Document Builder::finish() { return m_assembler->finish(); }

Document object(std::initializer_list<MemberInit> members) {
  Builder b;
  b.begin_object();
  // A repeated key among `members` aborts through key().
  for (const MemberInit& m : members) b.key(m.key).item(m.value);
  b.end_object();
  return b.finish();
}

Document array(std::initializer_list<Init> items) {
  Builder b;
  b.begin_array();
  for (const Init& i : items) b.item(i);
  b.end_array();
  return b.finish();
}

// ---- free functions ----

void release_pooled_memory() noexcept { detail::clear_block_pool(); }

bool json_values_differ(const Value& a, const Value& b) noexcept { return !(a == b); }

bool json_values_differ(const std::optional<Document>& a, const std::optional<Document>& b) noexcept {
  // Two empty optionals are equal; one empty and one not differ.
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  return !(*a == *b);
}

Kind kind_of(const Value& value) noexcept { return value.kind(); }

std::optional<std::uint64_t> get_u64(const Value& value) noexcept {
  // Only the Unsigned kind answers; negatives and floats give nothing.
  if (value.is_unsigned()) return value.as_u64();
  return std::nullopt;
}

std::optional<std::int64_t> get_i64(const Value& value) noexcept {
  if (value.is_negative()) return value.as_i64();
  // Unsigned values above the i64 maximum give nothing.
  if (value.is_unsigned() && value.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.as_u64());
  }
  return std::nullopt;
}

}  // namespace vl::json

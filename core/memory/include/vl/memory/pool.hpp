#pragma once
// The buffers a process keeps between calls, and what it may keep while idle.
//
// Large buffers (a request line, a sealed payload, its plaintext once opened, an answer, SQLite's
// record of a row that holds a blob, the JSON core's arena and scratch) cost more in fresh memory
// than in the work done on them: every page of a new 16 MiB block is faulted in and zeroed by the
// kernel. A few of each kind are kept instead, and every one of them waits all zero (any of them
// may have held a plaintext or a key): this pool's own buffers are wiped over their whole capacity
// before they wait; the JSON core keeps its own (freed arena blocks, each thread's reader scratch
// and writer buffer) against its budget here (claim_json), each wiped over all that its last use
// wrote, and over its whole capacity when it is new to the core (the allocator's memory may hold
// anything). Every limit of that memory is in this header, and IDLE_BUDGET_BYTES is their sum: the
// most an idle process holds in kept buffers.
//
// The pool works without being configured (library code and tests); the process's entry configures
// it (configure_pool) with what only the owner of the whole process may decide, such as handing
// the allocator's free memory back after a large call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vl::memory {

// Buffers from this size on are kept (smaller ones come cheap from the allocator's own pools).
inline constexpr std::size_t KEPT_MIN_BYTES = std::size_t{1} << 20;
// And up to this capacity: twice the largest artifact payload, so that a kept buffer never pins
// more than the largest call needs.
inline constexpr std::size_t KEPT_MAX_BYTES = std::size_t{32} << 20;
// How many of each kind wait at most: a call needs one at a time; the second serves a call that
// overlaps it.
inline constexpr std::size_t KEPT_COUNT = 2;

// The kinds of kept buffer, each on a shelf of its own: a byte buffer (sealed payloads, opened
// plaintexts, blobs read whole), a text (request lines, answers), and a block of SQLite's.
enum class Kind : std::uint8_t { Bytes, Text, SqliteBlock };
inline constexpr std::size_t KIND_COUNT = 3;

// The JSON core keeps its freed arena blocks and each thread's scratch and writer buffer against
// this budget: reading the largest request text the bridge takes (16 MiB) needs some 54 MiB of
// nodes and 8 MiB of scratch, and keeping that much lets the next such request run without asking
// the system for memory again.
inline constexpr std::size_t JSON_BUDGET_BYTES = std::size_t{64} << 20;

// The most an idle process keeps: each kind's count of its largest buffer, and the JSON budget.
inline constexpr std::size_t IDLE_BUDGET_BYTES = KIND_COUNT * KEPT_COUNT * KEPT_MAX_BYTES + JSON_BUDGET_BYTES;
static_assert(IDLE_BUDGET_BYTES == std::size_t{256} << 20, "the README states what an idle process may keep");

// A call that moved this many bytes (its payload) is a large call (large_call_done).
inline constexpr std::size_t LARGE_CALL_BYTES = std::size_t{1} << 20;
// From this size on, the entry has the system allocator map a block for itself and unmap it when
// freed, rather than keep it in a thread's pool where no trim reaches it.
inline constexpr std::size_t OWN_MAPPING_BYTES = std::size_t{4} << 20;

// What the process's entry decides.
struct PoolSettings {
  // Run after each large call, once the call has given its buffers back; none by default.
  void (*after_large_call)() noexcept = nullptr;
};

// Configures the pool; the process's entry calls it first thing, before any thread exists.
void configure_pool(const PoolSettings& settings) noexcept;

// A call that moved `payload_bytes` has given its buffers back: past LARGE_CALL_BYTES, the hook the
// entry configured runs. Only the artifact put and get report themselves so (their payload is a
// whole artifact); any other call, however large, is no large call to the pool.
void large_call_done(std::size_t payload_bytes) noexcept;

// Overwrites `size` bytes in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

// `size` zero bytes: a kept buffer when one of the size waits, else a new one.
std::vector<std::uint8_t> take_bytes(std::size_t size);
// Wipes the buffer over its whole capacity and keeps it for a later take_bytes when it is large
// and there is room; otherwise it is released, wiped over its size.
void keep_bytes(std::vector<std::uint8_t>&& bytes) noexcept;

// An empty text with room for `capacity` bytes, kept or new as take_bytes.
std::string take_text(std::size_t capacity);
// As keep_bytes, for a text.
void keep_text(std::string&& text) noexcept;

// A raw block of `capacity` bytes (from std::malloc) for SQLite's allocator.
struct Block {
  void* base = nullptr;
  std::size_t capacity = 0;
};
// Whether a block of `capacity` is of a size the pool keeps.
bool keeps_block(std::size_t capacity) noexcept;
// The smallest kept block with room for `capacity`, or none (base null). Its bytes are zero.
Block take_block(std::size_t capacity) noexcept;
// Wipes the block over its whole capacity and keeps it; false when it is not of a kept size or
// there is no room, and the caller frees it (with std::free).
bool keep_block(Block block) noexcept;

// The JSON core's kept memory: counts `bytes` as kept when its budget has room for them; false
// (and nothing counted) otherwise.
bool claim_json(std::size_t bytes) noexcept;
void release_json(std::size_t bytes) noexcept;

// What waits right now: buffers of a kind, and bytes of a kind's capacity (the JSON core's bytes
// are those it counts); kept_bytes() sums all of them and never passes IDLE_BUDGET_BYTES.
std::size_t kept_count(Kind kind) noexcept;
std::size_t kept_bytes(Kind kind) noexcept;
std::size_t json_kept_bytes() noexcept;
std::size_t kept_bytes() noexcept;

}  // namespace vl::memory

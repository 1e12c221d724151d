#pragma once
// Sizes, times and counts of the local database, each fixed by the store's contract with its
// callers and the file format.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vl::store {

// The raw database key: 32 bytes, used as the page-encryption key itself.
inline constexpr std::size_t DATABASE_KEY_BYTES = 32;
// Its text form: two lower-case hexadecimal characters a byte.
inline constexpr std::size_t DATABASE_KEY_HEX_CHARS = 64;
// Every connection waits this long for a lock held by another connection before it fails.
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// Read-only connections the spatial repository keeps open beside the writer while it is unlocked
// (its open, and the store's tests and benchmarks that measure that open, take this one value).
inline constexpr std::uint32_t REPOSITORY_POOL_SIZE = 8;

// Read-only pool: how long building may take, how long a connection may live and stay idle, and
// how often the background pass renews connections.
inline constexpr std::chrono::seconds POOL_CONNECTION_TIMEOUT{30};
inline constexpr std::chrono::seconds POOL_MAX_LIFETIME{1800};
inline constexpr std::chrono::seconds POOL_IDLE_TIMEOUT{600};
inline constexpr std::chrono::seconds POOL_MAINTENANCE_INTERVAL{30};
// A pool connection that fails to open (the first while the pool is built, the others while the
// pool's thread fills it) is tried again after a pause that starts here and doubles up to the
// ceiling, until the connection timeout has passed.
inline constexpr std::chrono::milliseconds POOL_OPEN_RETRY_FIRST{10};
inline constexpr std::chrono::milliseconds POOL_OPEN_RETRY_MAX{1000};

// A project's first key envelope, written with the project itself.
inline constexpr std::int64_t FIRST_KEY_VERSION = 1;

// The older web version kept its floor-plan data in twelve places: eleven web-storage keys and one
// IndexedDB store.
inline constexpr std::size_t LEGACY_SOURCE_COUNT = 12;

// A migration run covers between 1 and 1024 legacy sources (the schema holds the same range).
inline constexpr std::int64_t MIGRATION_SOURCE_COUNT_MIN = 1;
inline constexpr std::int64_t MIGRATION_SOURCE_COUNT_MAX = 1024;

// The deepest JSON text the spatial tables keep (documents, payloads, reports, provenance): what the
// page bridge's deepest arguments leave two levels inside them. Stored texts are compared at this
// depth, so that a text stored at it is the same value again when a replay brings it back.
inline constexpr std::size_t STORED_JSON_MAX_DEPTH = 129;

// A revision carries between 1 and 32 commands.
inline constexpr std::size_t MIN_REVISION_COMMANDS = 1;
inline constexpr std::size_t MAX_REVISION_COMMANDS = 32;

}  // namespace vl::store

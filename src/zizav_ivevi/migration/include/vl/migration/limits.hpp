#pragma once
// Sizes, counts and versions of the legacy migration. Each is part of what the page and this system
// agree on about the older web version's data: changing one changes which inventories are accepted.
#include "vl/store/limits.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::migration {

// The legacy catalogue: eleven web-storage keys and one IndexedDB store, in the store's fixed order.
using store::LEGACY_SOURCE_COUNT;
// Catalogue positions that the capture rule compares.
inline constexpr std::size_t LOCAL_CAPTURE_POSITION = 9;
inline constexpr std::size_t INDEXED_DB_CAPTURE_POSITION = 11;

// The inventory document.
inline constexpr std::string_view INVENTORY_KIND = "VELORAN_LEGACY_VASTU_PRE_MIGRATION";
inline constexpr std::uint64_t INVENTORY_VERSION = 1;
// The canonical form of a whole inventory document (what becomes the sealed backup): 16 MiB.
inline constexpr std::size_t INVENTORY_MAX_CANONICAL_BYTES = 16 * 1024 * 1024;
// Byte sizes and capture times are integers a page's number type holds exactly: below 2^53.
inline constexpr std::uint64_t SAFE_INTEGER_LIMIT = std::uint64_t(1) << 53;
// The one key of an IndexedDB capture record, and how many records the store holds.
inline constexpr std::string_view CAPTURE_RECORD_KEY = "3d";
inline constexpr std::size_t CAPTURE_RECORD_COUNT = 1;

// A run's sealed backup: the version of its framing and its cipher, as stored beside it (the
// schema accepts no other).
inline constexpr std::int64_t BACKUP_ENCRYPTION_VERSION = 1;
inline constexpr std::string_view BACKUP_ALGORITHM = "AES-256-GCM";

// Migration recovery envelopes: the sealed plaintext is the 8-byte magic and the canonical snapshot
// of the run's inventory (at most the inventory's own limit), sealed with a 16-byte tag.
inline constexpr std::uint32_t MIGRATION_RECOVERY_VERSION = 1;
inline constexpr std::string_view MIGRATION_RECOVERY_KIND = "SPATIAL_MIGRATION_DATA";
inline constexpr std::size_t MIGRATION_RECOVERY_MAGIC_BYTES = 8;
inline constexpr std::size_t MIGRATION_RECOVERY_TAG_BYTES = 16;
inline constexpr std::size_t MIGRATION_RECOVERY_SNAPSHOT_MAX_BYTES = INVENTORY_MAX_CANONICAL_BYTES;
inline constexpr std::size_t MIGRATION_RECOVERY_CIPHERTEXT_MAX_BYTES =
    MIGRATION_RECOVERY_SNAPSHOT_MAX_BYTES + MIGRATION_RECOVERY_MAGIC_BYTES + MIGRATION_RECOVERY_TAG_BYTES;
// The padded base64 length of the largest ciphertext: 22,369,656 characters.
inline constexpr std::size_t MIGRATION_RECOVERY_CIPHERTEXT_MAX_TEXT_BYTES =
    (MIGRATION_RECOVERY_CIPHERTEXT_MAX_BYTES + 2) / 3 * 4;
static_assert(MIGRATION_RECOVERY_CIPHERTEXT_MAX_TEXT_BYTES == 22369656);
// The owner and run identifiers an envelope may carry, and its backup identifier (bytes).
inline constexpr std::size_t MIGRATION_RECOVERY_ID_MAX_BYTES = 128;

// The compact JSON of an item's destination, and of its warnings, when it is given its disposition.
inline constexpr std::size_t MIGRATION_ITEM_EVIDENCE_MAX_BYTES = 128u * 1024u;
inline constexpr std::size_t MIGRATION_RECOVERY_BACKUP_ID_MAX_BYTES = 256;

// The floor-plan adapter: an opening lies on a wall when its centre is at most this far from it
// (metres, once the plan's scale is applied; exactly this far is on it).
inline constexpr double OPENING_HOST_TOLERANCE = 0.25;
// The import command's idempotency key: its fixed prefix and then this many lower-case hexadecimal
// characters.
inline constexpr std::size_t INITIALIZE_KEY_HEX_BYTES = 64;
// Ayadi dimensions are in feet, plans in metres; a span fits within 1 % of itself, and never closer
// than 0.1 ft.
inline constexpr double FEET_PER_METRE = 3.280839895013123;
inline constexpr double AYADI_RELATIVE_TOLERANCE = 0.01;
inline constexpr double AYADI_MIN_TOLERANCE_FT = 0.1;

// Legacy payloads are JSON nested at most this deep (the older version's reader allowed one level
// more than this system's own reader).
inline constexpr std::size_t LEGACY_JSON_MAX_DEPTH = 128;

// The legacy floor plan.
inline constexpr std::uint64_t FLOOR_PLAN_VERSION = 1;
inline constexpr std::size_t POLYGON_MIN_POINTS = 3;
// An outline must enclose at least this area (square metres); exactly this much passes.
inline constexpr double OUTLINE_MIN_AREA = 1e-6;
// At most this many openings may be the main door.
inline constexpr std::size_t MAIN_OPENINGS_MAX = 1;

// Dosha placements: an item label is at most this many characters (Unicode scalar values).
inline constexpr std::size_t ROOM_USE_LABEL_MAX_CHARS = 160;
// The built-in room-use vocabulary: its exact size and its number of lines.
inline constexpr std::size_t ROOM_USE_VOCABULARY_BYTES = 6707;
inline constexpr std::size_t ROOM_USE_VOCABULARY_LABELS = 219;

// Ayadi dimensions: the owner's nakshatra (1..27) and rashi (1..12).
inline constexpr std::int64_t NAKSHATRA_INDEX_MAX = 27;
inline constexpr std::int64_t RASHI_INDEX_MAX = 12;

// Remedy checklist: a label is at most this many characters.
inline constexpr std::size_t REMEDY_LABEL_MAX_CHARS = 256;

// A 3D capture is a data URL of an image: at least this prefix.
inline constexpr std::string_view IMAGE_DATA_URL_PREFIX = "data:image/";

}  // namespace vl::migration

#pragma once
// Names, modes and sizes of the repository's private home. Each is part of the on-disk layout that
// earlier runs left behind, so none may change without a migration of existing installations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/types.h>

namespace vl::spatial {

// The repository folder inside the application-data folder, and what lives in it.
inline constexpr std::string_view SPATIAL_DIR_NAME = "spatial";
inline constexpr std::string_view DATABASE_FILE_NAME = "zizav-ivevi.db";
inline constexpr std::string_view STAGING_DIR_NAME = "temporary";
// The root-key file is the database path with its extension replaced by these.
inline constexpr std::string_view ROOT_KEY_EXTENSION = "rootkey";
inline constexpr std::string_view ROOT_KEY_TEMP_EXTENSION = "rootkey.tmp";
// The marker beside the database that proves it was created and migrated once: the database path
// with its extension replaced by this, written through the temporary name beside it.
inline constexpr std::string_view INITIALISED_MARKER_EXTENSION = "initialised";
inline constexpr std::string_view INITIALISED_MARKER_TEMP_EXTENSION = "initialised.tmp";
// Its content: a fixed first line, then how the store's last session ended. Builds before that
// record wrote the first line alone, and such a marker still means only "initialised".
inline constexpr std::string_view INITIALISED_MARKER_TEXT = "zizav-ivevi store initialised\n";
inline constexpr std::string_view STORE_IN_USE_TEXT = "zizav-ivevi store initialised\nin use\n";
inline constexpr std::string_view STORE_CLOSED_CLEANLY_TEXT = "zizav-ivevi store initialised\nclosed cleanly\n";
// The marker is read up to this size: far more than any of its texts.
inline constexpr std::size_t INITIALISED_MARKER_MAX_BYTES = 4096;
// Companions of the database that the engine creates beside it in write-ahead-log mode.
inline constexpr std::string_view WAL_SUFFIX = "-wal";
inline constexpr std::string_view SHM_SUFFIX = "-shm";

// Staging leftovers: entries of the staging folder whose names begin with these 17 bytes.
inline constexpr std::string_view STAGING_ENTRY_PREFIX = ".spatial-staging-";

// Private folders and files.
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;
inline constexpr mode_t OWNER_ONLY_FILE_MODE = 0600;
// Folders are created like any other (the process umask applies) and tightened afterwards.
inline constexpr mode_t CREATE_DIR_MODE = 0777;

// The repository root key: 32 raw bytes, the whole content of the root-key file.
inline constexpr std::size_t ROOT_KEY_BYTES = 32;

// A project's title: at most 512 bytes of UTF-8 and 200 characters.
inline constexpr std::size_t PROJECT_TITLE_MAX_BYTES = 512;
inline constexpr std::size_t PROJECT_TITLE_MAX_CHARS = 200;
// The algorithm text stored with every project key envelope.
inline constexpr std::string_view PROJECT_KEY_WRAPPING_ALGORITHM = "AES-256-GCM";

// Artifacts: the label (bytes and characters), the payload and the engine provenance in compact
// JSON form.
inline constexpr std::size_t ARTIFACT_LABEL_MAX_BYTES = 200;
inline constexpr std::size_t ARTIFACT_LABEL_MAX_CHARS = 200;
inline constexpr std::size_t ARTIFACT_PAYLOAD_MAX_BYTES = 16u * 1024u * 1024u;
inline constexpr std::size_t ARTIFACT_ENGINE_PROVENANCE_MAX_BYTES = 32u * 1024u;

}  // namespace vl::spatial

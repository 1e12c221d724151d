#pragma once
// Names, sizes and texts of the host services that the page and the files on disk depend on.
// Changing a name moves where the astrologer's files are found.
#include <array>
#include <cstddef>
#include <string_view>

namespace vl::host {

// The application's folder inside the user's Documents folder, and its three subfolders.
inline constexpr std::string_view DOCUMENTS_ROOT_NAME = "Veloran Kestrava";
inline constexpr std::string_view CHARTS_FOLDER = "Charts";
inline constexpr std::string_view SESSIONS_FOLDER = "ClientSessions";
inline constexpr std::string_view REPORTS_FOLDER = "Reports";

// Saved files: <stem>.json, with companions named by appending to the whole file name.
inline constexpr std::string_view DOCUMENT_EXTENSION = "json";
inline constexpr std::string_view DOCUMENT_SUFFIX = ".json";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
inline constexpr std::string_view BACKUP_SUFFIX = ".bak";

// A stem keeps at most this many characters (Unicode scalar values) of the page's name.
inline constexpr std::size_t STEM_MAX_CHARS = 120;
// ... and at most this many bytes: a Linux file name holds 255 bytes, and the stem still takes
// ".json" and then ".tmp" or ".bak" (9 bytes). 120 characters of an Indic script run to 360 bytes.
inline constexpr std::size_t STEM_MAX_BYTES = 246;
// The stem of a name that keeps nothing.
inline constexpr std::string_view FALLBACK_STEM = "chart";

// A saved file is read back whole only up to this size: the page cannot hand over a larger text
// (the bridge refuses a call body above 128 MiB), so anything longer was not saved by it, and a
// device put in a file's place is never read without end.
inline constexpr std::size_t DOCUMENT_MAX_BYTES = 128u * 1024u * 1024u;

// The key-value store's folder inside the documents root, and its files.
inline constexpr std::string_view STATE_FOLDER = ".state";
inline constexpr std::string_view SECURE_STORE_FILE = "secure-store.json";
inline constexpr std::string_view SECURE_STORE_TEMP_FILE = "secure-store.json.tmp";
inline constexpr std::string_view LEGACY_STORE_FILE = "store.json";
inline constexpr std::string_view LEGACY_LEFTOVER_FILE = "store.json.tmp";
inline constexpr std::string_view LEGACY_STAGING_FILE = "store.json.migrating";
// The state folder holds the session and the client data key: only its owner may enter it or read
// its files.
inline constexpr unsigned STATE_FOLDER_MODE = 0700;
inline constexpr unsigned STORE_FILE_MODE = 0600;
// The store holds a handful of short texts. A store file is read up to this size, and a write that
// would make it longer is refused (so the store never grows into one that cannot be read back).
inline constexpr std::size_t STORE_MAX_BYTES = 8u * 1024u * 1024u;

// The only keys of the store, in the order the migration of the older store visits them.
inline constexpr std::string_view SESSION_KEY = "vl-astrologer-session";
inline constexpr std::string_view CLIENT_DATA_KEY = "vl-client-data-key";
inline constexpr std::string_view KESTRAVA_AI_KEY = "vl-kestrava-ai";
inline constexpr std::array<std::string_view, 3> ALLOWED_STORE_KEYS = {SESSION_KEY, CLIENT_DATA_KEY, KESTRAVA_AI_KEY};

// The two errors the page can see from the store (everything else is an ordinary answer).
inline constexpr std::string_view STORE_KEY_NOT_ALLOWED = "Secure storage key is not allowed";
inline constexpr std::string_view STORE_DELETE_FAILED = "Native secure storage deletion failed";

}  // namespace vl::host

#pragma once
// The key-value store: three string values of the page (the session, the client data key and one
// more) in "secure-store.json" of the hidden folder ".state" of the documents root, and the
// migration of what an earlier version left in "store.json" (and its interrupted write,
// "store.json.tmp") into it.
//
// Every operation reads the files afresh; the caller serialises whole read-modify-write sequences
// (the commands hold the store lock throughout). A store file that cannot be read as a JSON object
// is an error, never an empty store, and is never written over while it is damaged. Failures carry
// no message: the page learns of them only as null, false or the two sentences of the delete.
// The values include the session and the client data key: every copy made of them on the way (a
// file's bytes, the documents read and built from them, the text written, a value handed out) is
// wiped once it is no longer used.
#include "vl/crypto/secret.hpp"
#include "vl/json/value.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::host {

struct StoreFailure {};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

// None when the documents root is absent (the store is then unavailable: nothing is read there
// and every write fails).
using StateDir = std::optional<std::filesystem::path>;

bool is_allowed_store_key(std::string_view key) noexcept;

// Where the store lives, resolved through documents_root_dir (which also creates the documents
// subfolders): the state folder, and the older store's path beside it.
StateDir store_state_dir();
std::optional<std::filesystem::path> legacy_store_path();

// The secure store's object; an unavailable or missing store is empty. A state folder that is a
// link or not a folder, an unreadable file, one that is not UTF-8 JSON or not an object: failure.
StoreResult<json::Document> read_secure_store(const StateDir& state);
// The value under `key` when it is a non-empty string, else none; wiped when it is dropped (every
// value of the store may be a secret).
StoreResult<std::optional<crypto::WipedText>> secure_store_get(const StateDir& state, std::string_view key);
// The whole object, pretty-printed, through a synced temporary file and a rename; the state folder
// is made (or tightened to) owner-only and the file is owner-only.
bool write_secure_store(const StateDir& state, const json::Value& object);
// Read, set the member, write; nothing is written when the read fails.
bool secure_store_set(const StateDir& state, std::string_view key, std::string_view value);

// An older store file (or its leftover) as an object; a missing file is empty.
StoreResult<json::Document> read_legacy_store_map(const std::filesystem::path& path);
// Replaces an older store file through "store.json.migrating" beside it; an empty object deletes it.
bool rewrite_legacy_store(const std::filesystem::path& path, const json::Value& object);
// Moves the allowed keys of the older files into the secure store (a value already there wins),
// strips them from "store.json" and deletes "store.json.tmp". Fails, changing nothing, while an
// allowed key of either file holds anything but a non-empty string.
bool migrate_legacy_store(const StateDir& state, const std::filesystem::path& legacy_path);

StoreResult<std::optional<crypto::WipedText>> store_get_with_migration(
    const StateDir& state, const std::optional<std::filesystem::path>& legacy_path, std::string_view key);
bool store_set(const StateDir& state, const std::optional<std::filesystem::path>& legacy_path, std::string_view key,
               std::string_view value);

}  // namespace vl::host

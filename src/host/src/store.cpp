#include "store.hpp"

#include "limits.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/host/documents.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/files.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace vl::host {

namespace fs = std::filesystem;

namespace {

std::unexpected<StoreFailure> failed() { return std::unexpected(StoreFailure{}); }

// A JSON pointer to one member of the top-level object.
std::string member_pointer(std::string_view key) {
  std::string pointer = "/";
  for (char c : key) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
  return pointer;
}

bool holds_text(const json::Value* member) {
  return member != nullptr && member->is_string() && !member->as_string().empty();
}

// The object in file `name` of `folder`: empty when the folder or the file is missing. The folder
// must be a real folder (a link in its place is not followed) and the file a regular file, read
// without blocking and up to the store's bound; its text must be one JSON object.
StoreResult<json::Document> read_store_object(const fs::path& folder, std::string_view name) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return json::object();
    return failed();
  }
  if (!S_ISDIR(st.st_mode)) return failed();
  auto bytes = os::read_regular_file(folder / name, STORE_MAX_BYTES);
  if (!bytes) {
    if (bytes.error().absent()) return json::object();
    return failed();
  }
  // The file holds the session and the client data key: neither its bytes nor any copy the reader
  // makes of them linger.
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto document = json::read_json(text, json::ReadOptions{.wipe = true});
  crypto::cleanse(bytes->data(), bytes->size());
  if (!document || !document->is_object()) return failed();
  return std::move(*document);
}

// Writes an object pretty-printed through `staging` and a rename, owner-only. The text holds the
// session and the client data key: it is written once, into room made for all of it (a buffer that
// grew would leave its earlier memory behind), and wiped after.
bool write_store_object(const fs::path& target, const fs::path& staging, const json::Value& object) {
  const auto size = json::pretty_json_size(object);
  if (!size || *size > STORE_MAX_BYTES) return false;
  crypto::WipedText text;
  text.text.reserve(*size);
  if (!json::write_pretty_json(object, text.text)) {
    // A write that failed part of the way may have left bytes past the text's size.
    crypto::cleanse(text.text.data(), text.text.capacity());
    return false;
  }
  return os::write_file_atomic({target, staging, STORE_FILE_MODE},
                               {reinterpret_cast<const std::uint8_t*>(text.text.data()), text.text.size()})
      .has_value();
}

bool remove_if_present(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

fs::path leftover_of(const fs::path& legacy_path) { return legacy_path.parent_path() / LEGACY_LEFTOVER_FILE; }

}  // namespace

bool is_allowed_store_key(std::string_view key) noexcept {
  return std::find(ALLOWED_STORE_KEYS.begin(), ALLOWED_STORE_KEYS.end(), key) != ALLOWED_STORE_KEYS.end();
}

StateDir store_state_dir() {
  auto root = documents_root_dir();
  if (!root) return std::nullopt;
  return *root / STATE_FOLDER;
}

std::optional<fs::path> legacy_store_path() {
  auto state = store_state_dir();
  if (!state) return std::nullopt;
  return *state / LEGACY_STORE_FILE;
}

StoreResult<json::Document> read_secure_store(const StateDir& state) {
  if (!state) return json::object();
  return read_store_object(*state, SECURE_STORE_FILE);
}

StoreResult<std::optional<crypto::WipedText>> secure_store_get(const StateDir& state, std::string_view key) {
  auto store = read_secure_store(state);
  if (!store) return failed();
  const json::Value* member = store->find(key);
  if (!holds_text(member)) return std::optional<crypto::WipedText>();
  return std::optional<crypto::WipedText>(std::in_place, std::string(member->as_string()));
}

bool write_secure_store(const StateDir& state, const json::Value& object) {
  if (!state) return false;
  // Created owner-only, and an older looser folder tightened; a link in its place is refused.
  if (!os::make_private_dir(*state, os::Parents::Plain)) return false;
  return write_store_object(*state / SECURE_STORE_FILE, *state / SECURE_STORE_TEMP_FILE, object);
}

bool secure_store_set(const StateDir& state, std::string_view key, std::string_view value) {
  auto store = read_secure_store(state);
  if (!store) return false;
  if (!store->set(member_pointer(key), value)) return false;
  return write_secure_store(state, *store);
}

StoreResult<json::Document> read_legacy_store_map(const fs::path& path) {
  return read_store_object(path.parent_path(), path.filename().native());
}

bool rewrite_legacy_store(const fs::path& path, const json::Value& object) {
  if (object.empty()) return remove_if_present(path);
  return write_store_object(path, path.parent_path() / LEGACY_STAGING_FILE, object);
}

bool migrate_legacy_store(const StateDir& state, const fs::path& legacy_path) {
  auto legacy = read_legacy_store_map(legacy_path);
  if (!legacy) return false;
  const fs::path leftover_path = leftover_of(legacy_path);
  auto leftover = read_legacy_store_map(leftover_path);
  if (!leftover) return false;

  bool any = false;
  for (std::string_view key : ALLOWED_STORE_KEYS) {
    for (const json::Document* source : {&*legacy, &*leftover}) {
      const json::Value* member = source->find(key);
      if (member == nullptr) continue;
      // A value this system never wrote: nothing moves until it is repaired (a delete of the key).
      if (!holds_text(member)) return false;
      any = true;
    }
  }
  if (!any) return remove_if_present(leftover_path);

  for (std::string_view key : ALLOWED_STORE_KEYS) {
    const json::Value* value = legacy->find(key);
    if (value == nullptr) value = leftover->find(key);
    if (value == nullptr) continue;
    auto present = secure_store_get(state, key);
    if (!present) return false;
    // A value already in the secure store wins; the older one is dropped.
    if (!*present && !secure_store_set(state, key, value->as_string())) return false;
  }
  json::Document remaining = *legacy;
  for (std::string_view key : ALLOWED_STORE_KEYS) {
    if (remaining.contains(key)) remaining.erase(member_pointer(key));
  }
  if (!rewrite_legacy_store(legacy_path, remaining)) return false;
  return remove_if_present(leftover_path);
}

StoreResult<std::optional<crypto::WipedText>> store_get_with_migration(const StateDir& state,
                                                                       const std::optional<fs::path>& legacy_path,
                                                                       std::string_view key) {
  if (legacy_path && !migrate_legacy_store(state, *legacy_path)) return failed();
  return secure_store_get(state, key);
}

bool store_set(const StateDir& state, const std::optional<fs::path>& legacy_path, std::string_view key,
               std::string_view value) {
  if (!secure_store_set(state, key, value)) return false;
  return !legacy_path || migrate_legacy_store(state, *legacy_path);
}

}  // namespace vl::host

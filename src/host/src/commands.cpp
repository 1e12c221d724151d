#include "vl/host/commands.hpp"

#include "vl/crypto/token.hpp"
#include "vl/host/limits.hpp"
#include "vl/host/store.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

namespace vl::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NULL_ANSWER = "null";

std::string boolean_answer(bool value) { return value ? "true" : "false"; }

std::string path_text(const fs::path& path) { return json::replace_invalid_utf8(path.native()); }

std::string string_answer(std::string_view text) {
  std::string out;
  // Every text answered here is UTF-8: paths pass through the replacement, file texts and store
  // values were checked when they were read.
  if (!json::append_json_string(out, text)) return std::string(NULL_ANSWER);
  return out;
}

std::string save_answer(DocumentsFolder folder, std::string_view name, std::string_view content) {
  auto root = documents_root_dir();
  if (!root) return std::string(NULL_ANSWER);
  const fs::path target = document_file_path(*root, folder, name);
  if (!write_file_with_backup(target, content)) return std::string(NULL_ANSWER);
  return string_answer(path_text(target));
}

std::string delete_answer(DocumentsFolder folder, std::string_view name) {
  auto root = documents_root_dir();
  if (!root) return boolean_answer(false);
  return boolean_answer(delete_named_file(document_file_path(*root, folder, name)));
}

// A JSON array of texts, one for each listed file, as `entry` makes it from the file's text.
template <class Entry>
std::string list_answer(DocumentsFolder folder, Entry&& entry) {
  std::string out = "[";
  if (auto root = documents_root_dir()) {
    bool first = true;
    visit_json_texts(
        documents_subdir(*root, folder),
        [&](std::string_view text) {
          const std::size_t mark = out.size();
          if (!first) out.push_back(',');
          if (json::append_json_string(out, entry(text))) {
            first = false;
          } else {
            out.resize(mark);
          }
        },
        // Room for the texts and a few escapes, made once: a listing of many files would otherwise
        // move the growing answer again and again.
        [&](std::uint64_t bytes) {
          if (bytes < DOCUMENT_MAX_BYTES) out.reserve(static_cast<std::size_t>(bytes + bytes / 16 + 64));
        });
  }
  out.push_back(']');
  return out;
}

// The state folder and the older store's path, from one resolution of the documents root.
struct StorePlaces {
  StateDir state;
  std::optional<fs::path> legacy;
};

StorePlaces store_places() {
  auto root = documents_root_dir();
  if (!root) return {};
  fs::path state = *root / STATE_FOLDER;
  return {state, state / LEGACY_STORE_FILE};
}

}  // namespace

std::string vl_paths_command() {
  auto root = documents_root_dir();
  if (!root) return std::string(NULL_ANSWER);
  std::string out;
  json::ObjectWriter writer(out);
  writer.text("root", path_text(*root))
      .text("charts", path_text(documents_subdir(*root, DocumentsFolder::Charts)))
      .text("reports", path_text(documents_subdir(*root, DocumentsFolder::Reports)));
  if (!writer.finish()) return std::string(NULL_ANSWER);
  return out;
}

std::string open_vl_folder_command(const std::optional<std::string>& sub, const SystemOpener& opener) {
  auto root = documents_root_dir();
  if (!root) return boolean_answer(false);
  fs::path folder = *root;
  if (sub == "charts") {
    folder = documents_subdir(*root, DocumentsFolder::Charts);
  } else if (sub == "reports") {
    folder = documents_subdir(*root, DocumentsFolder::Reports);
  } else if (sub == "sessions") {
    folder = documents_subdir(*root, DocumentsFolder::Sessions);
  }
  return boolean_answer(open_path_with_system(folder, opener));
}

std::string save_chart_file_command(std::string_view name, std::string_view json) {
  return save_answer(DocumentsFolder::Charts, name, json);
}

std::string save_session_file_command(std::string_view name, std::string_view json) {
  return save_answer(DocumentsFolder::Sessions, name, json);
}

std::string delete_chart_file_command(std::string_view name) { return delete_answer(DocumentsFolder::Charts, name); }

std::string delete_session_file_command(std::string_view name) {
  return delete_answer(DocumentsFolder::Sessions, name);
}

std::string list_chart_files_command() {
  return list_answer(DocumentsFolder::Charts, [](std::string_view text) { return text; });
}

std::string list_session_files_command() {
  return list_answer(DocumentsFolder::Sessions, [](std::string_view text) { return text; });
}

std::string list_chart_roster_files_command() {
  return list_answer(DocumentsFolder::Charts, [](std::string_view text) { return roster_entry(text); });
}

std::string vl_store_get_command(std::mutex& store_lock, std::string_view key) {
  if (!is_allowed_store_key(key)) return std::string(NULL_ANSWER);
  std::lock_guard guard(store_lock);
  auto places = store_places();
  auto value = store_get_with_migration(places.state, places.legacy, key);
  if (!value || !*value) return std::string(NULL_ANSWER);
  return string_answer(**value);
}

std::string vl_store_set_command(std::mutex& store_lock, std::string_view key, std::string_view value) {
  if (!is_allowed_store_key(key) || value.empty()) return boolean_answer(false);
  std::lock_guard guard(store_lock);
  auto places = store_places();
  return boolean_answer(store_set(places.state, places.legacy, key, value));
}

std::expected<std::string, std::string> vl_store_delete_command(std::mutex& store_lock, std::string_view key) {
  std::lock_guard guard(store_lock);
  auto places = store_places();
  if (!is_allowed_store_key(key)) return std::unexpected(std::string(STORE_KEY_NOT_ALLOWED));
  const auto failed = std::unexpected(std::string(STORE_DELETE_FAILED));
  bool removed = false;
  if (places.legacy) {
    const fs::path leftover = places.legacy->parent_path() / LEGACY_LEFTOVER_FILE;
    auto legacy = read_legacy_store_map(*places.legacy);
    auto remains = read_legacy_store_map(leftover);
    if (!legacy || !remains) return failed;
    const std::string pointer = "/" + std::string(key);
    using File = std::pair<const fs::path*, json::Document*>;
    for (auto [path, object] : {File{&*places.legacy, &*legacy}, File{&leftover, &*remains}}) {
      if (!object->contains(key)) continue;
      object->erase(pointer);
      if (!rewrite_legacy_store(*path, *object)) return failed;
      removed = true;
    }
    if (!migrate_legacy_store(places.state, *places.legacy)) return failed;
  }
  auto store = read_secure_store(places.state);
  if (!store) return failed;
  if (store->contains(key)) {
    store->erase("/" + std::string(key));
    if (!write_secure_store(places.state, *store)) return failed;
    return boolean_answer(true);
  }
  return boolean_answer(removed);
}

std::string vl_secret_get_or_create_command(std::mutex& store_lock) {
  std::lock_guard guard(store_lock);
  auto places = store_places();
  if (!places.state) return std::string(NULL_ANSWER);
  // A key is made only when the store was read and holds none. When a file cannot be read or the
  // older store cannot be migrated, a key may well be stored already: a new one would replace it
  // and every record sealed under it would be lost.
  auto stored = store_get_with_migration(places.state, places.legacy, CLIENT_DATA_KEY);
  if (!stored) return std::string(NULL_ANSWER);
  if (*stored) return string_answer(**stored);
  auto token = crypto::generate_state_nonce();
  if (!token) return std::string(NULL_ANSWER);
  if (!store_set(places.state, places.legacy, CLIENT_DATA_KEY, *token)) return std::string(NULL_ANSWER);
  return string_answer(*token);
}

}  // namespace vl::host

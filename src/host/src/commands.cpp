#include "vl/host/commands.hpp"

#include "limits.hpp"
#include "sign_in.hpp"
#include "store.hpp"
#include "vl/crypto/token.hpp"
#include "vl/fw/opener.hpp"
#include "vl/fw/paths.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

#include <new>
#include <stdexcept>

namespace vl::host {

namespace fs = std::filesystem;

namespace {

fw::Answer null_answer() { return fw::answer_value("null"); }

fw::Answer boolean_answer(bool value) { return fw::answer_value(value ? "true" : "false"); }

std::string path_text(const fs::path& path) { return json::replace_invalid_utf8(path.native()); }

fw::Answer string_answer(std::string_view text) {
  std::string out;
  // Every text answered here is UTF-8: paths pass through the replacement, file texts and store
  // values were checked when they were read.
  if (!json::append_json_string(out, text)) return null_answer();
  return fw::answer_value(std::move(out));
}

fw::Answer save_answer(DocumentsFolder folder, std::string_view name, std::string_view content) {
  auto root = documents_root_dir();
  if (!root) return null_answer();
  const fs::path target = document_file_path(*root, folder, name);
  if (!write_file_with_backup(target, content)) return null_answer();
  return string_answer(path_text(target));
}

fw::Answer delete_answer(DocumentsFolder folder, std::string_view name) {
  auto root = documents_root_dir();
  if (!root) return boolean_answer(false);
  return boolean_answer(delete_named_file(document_file_path(*root, folder, name)));
}

// How an entry of a listing stands to its file's text.
enum class EntryForm : std::uint8_t {
  Whole,      // the text itself: never shorter than the file
  Condensed,  // may be far shorter than the file (a roster stub)
};

// A JSON array of texts, one for each listed file, as `entry` makes it from the file's text. The
// answer, brackets and commas included, takes at most LISTING_MAX_ANSWER_BYTES: an entry whose
// JSON string would pass what is left is passed over, and a later, shorter one may still come.
template <class Entry>
fw::Answer list_answer(DocumentsFolder folder, EntryForm form, Entry&& entry) {
  // An answer within the budget can still be more than the process can hold: then it is an error
  // of this call, not the end of the application.
  try {
    std::string out = "[";
    // What the next entry's JSON string may take: the budget less the answer so far, the entry's
    // comma and the closing bracket.
    const auto room = [&out]() -> std::size_t {
      const std::size_t taken = out.size() + (out.size() > 1 ? 1 : 0) + 1;
      return taken < LISTING_MAX_ANSWER_BYTES ? LISTING_MAX_ANSWER_BYTES - taken : 0;
    };
    if (auto root = documents_root_dir()) {
      visit_json_texts(
          documents_subdir(*root, folder),
          [&](std::string_view text) -> std::size_t {
            const std::size_t limit = room();
            const std::size_t mark = out.size();
            if (mark > 1) out.push_back(',');
            // An entry that would pass what is left leaves nothing in the answer, its comma
            // included, and no room is made for it.
            if (!json::append_json_string_within(out, entry(text), limit)) out.resize(mark);
            // A later text is wanted as long as its quotes still fit, and a whole one only as long
            // as every byte of it does.
            const std::size_t left = room();
            if (left < 2) return 0;
            return form == EntryForm::Whole ? left - 2 : DOCUMENT_MAX_BYTES;
          },
          // Room for the texts and a few escapes, made once: a listing of many files would otherwise
          // move the growing answer again and again.
          [&](std::uint64_t bytes) {
            if (bytes < DOCUMENT_MAX_BYTES) out.reserve(static_cast<std::size_t>(bytes + bytes / 16 + 64));
          });
    }
    out.push_back(']');
    return fw::answer_value(std::move(out));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fw::answer_error_text(LISTING_OUT_OF_MEMORY);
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

fw::Answer vl_paths() {
  auto root = documents_root_dir();
  if (!root) return null_answer();
  std::string out;
  json::ObjectWriter writer(out);
  writer.text("root", path_text(*root))
      .text("charts", path_text(documents_subdir(*root, DocumentsFolder::Charts)))
      .text("reports", path_text(documents_subdir(*root, DocumentsFolder::Reports)));
  if (!writer.finish()) return null_answer();
  return fw::answer_value(std::move(out));
}

fw::Answer open_vl_folder(const std::optional<std::string>& sub) {
  return open_vl_folder_with(sub, [](std::string_view path) { return fw::open_with_system(path); });
}

fw::Answer open_vl_folder_with(const std::optional<std::string>& sub, const SystemOpener& opener) {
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

fw::Answer save_chart_file(const std::string& name, const std::string& json) {
  return save_answer(DocumentsFolder::Charts, name, json);
}

fw::Answer save_session_file(const std::string& name, const std::string& json) {
  return save_answer(DocumentsFolder::Sessions, name, json);
}

fw::Answer delete_chart_file(const std::string& name) { return delete_answer(DocumentsFolder::Charts, name); }

fw::Answer delete_session_file(const std::string& name) { return delete_answer(DocumentsFolder::Sessions, name); }

fw::Answer list_chart_files() {
  return list_answer(DocumentsFolder::Charts, EntryForm::Whole, [](std::string_view text) { return text; });
}

fw::Answer list_session_files() {
  return list_answer(DocumentsFolder::Sessions, EntryForm::Whole, [](std::string_view text) { return text; });
}

fw::Answer list_chart_roster_files() {
  // The entry is the text itself unless it condenses: a text is never copied only to be listed.
  std::string stub;
  return list_answer(DocumentsFolder::Charts, EntryForm::Condensed, [&stub](std::string_view text) {
    if (auto condensed = roster_stub(text)) return std::string_view(stub = std::move(*condensed));
    return text;
  });
}

fw::Answer vl_store_get(StoreState& state, const std::string& key) {
  if (!is_allowed_store_key(key)) return null_answer();
  std::lock_guard guard(state.lock);
  auto places = store_places();
  auto value = store_get_with_migration(places.state, places.legacy, key);
  if (!value || !*value) return null_answer();
  return string_answer((*value)->text);
}

fw::Answer vl_store_set(StoreState& state, const std::string& key, const crypto::SecretBytes& value) {
  if (!is_allowed_store_key(key) || value.empty()) return boolean_answer(false);
  std::lock_guard guard(state.lock);
  auto places = store_places();
  return boolean_answer(store_set(places.state, places.legacy, key, value.view()));
}

fw::Answer vl_store_delete(StoreState& state, const std::string& key) {
  std::lock_guard guard(state.lock);
  auto places = store_places();
  if (!is_allowed_store_key(key)) return fw::answer_error_text(STORE_KEY_NOT_ALLOWED);
  const auto failed = [] { return fw::answer_error_text(STORE_DELETE_FAILED); };
  bool removed = false;
  if (places.legacy) {
    const fs::path leftover = places.legacy->parent_path() / LEGACY_LEFTOVER_FILE;
    auto legacy = read_legacy_store_map(*places.legacy);
    auto remains = read_legacy_store_map(leftover);
    if (!legacy || !remains) return failed();
    const std::string pointer = "/" + std::string(key);
    using File = std::pair<const fs::path*, json::Document*>;
    for (auto [path, object] : {File{&*places.legacy, &*legacy}, File{&leftover, &*remains}}) {
      if (!object->contains(key)) continue;
      object->erase(pointer);
      if (!rewrite_legacy_store(*path, *object)) return failed();
      removed = true;
    }
    if (!migrate_legacy_store(places.state, *places.legacy)) return failed();
  }
  auto store = read_secure_store(places.state);
  if (!store) return failed();
  if (store->contains(key)) {
    store->erase("/" + std::string(key));
    if (!write_secure_store(places.state, *store)) return failed();
    return boolean_answer(true);
  }
  return boolean_answer(removed);
}

fw::Answer vl_secret_get_or_create(StoreState& state) {
  std::lock_guard guard(state.lock);
  auto places = store_places();
  if (!places.state) return null_answer();
  // A key is made only when the store was read and holds none. When a file cannot be read or the
  // older store cannot be migrated, a key may well be stored already: a new one would replace it
  // and every record sealed under it would be lost.
  auto stored = store_get_with_migration(places.state, places.legacy, CLIENT_DATA_KEY);
  if (!stored) return null_answer();
  if (*stored) return string_answer((*stored)->text);
  auto made = crypto::generate_state_nonce();
  if (!made) return null_answer();
  const crypto::WipedText token(std::move(*made));
  if (!store_set(places.state, places.legacy, CLIENT_DATA_KEY, token.text)) return null_answer();
  return string_answer(token.text);
}

fw::Answer vl_install_id(fw::App& app) {
  auto folder = fw::app_data_dir(app.context().identifier);
  if (!folder) return string_answer("");
  return string_answer(install_id_in(*folder));
}

fw::Answer vl_grant_call_media(const std::string& label) { return boolean_answer(may_use_media(label)); }

fw::Answer install_health() {
  const bool translocated = find_translocation_marker(running_executable_path().value_or("")).has_value();
  return fw::answer_value(translocated ? R"({"translocated":true})" : R"({"translocated":false})");
}

fw::Answer repair_translocation(fw::App& app) {
  return repair_translocation_with_sources(system_repair_sources([&app] { app.exit(0); }));
}

fw::Answer repair_translocation_with_sources(const RepairSources& sources) {
  auto repaired = repair_translocation_with(sources);
  if (!repaired) return fw::answer_error_text(repaired.error());
  return null_answer();
}

fw::Answer google_oauth(fw::Runtime& runtime, const SignInState& sign_in, const std::string& api_base,
                        std::string_view base_url) {
  if (!is_allowed_api_base(api_base, base_url)) return fw::answer_error_text(SIGN_IN_ORIGIN_REFUSED);
  // The sign-in is run against the compiled-in backend, never against what the page named.
  LoopbackOptions options;
  if (sign_in.port) options.port = *sign_in.port;
  options.stop = runtime.stop_token();
  auto result = fw::run_blocking(runtime, [base = std::string(base_url), options = std::move(options)] {
    return run_oauth_loopback(base, options);
  });
  if (!result) {
    return fw::answer_error_text(std::string(SIGN_IN_TASK_FAILED) + "the sign-in task ended without a result");
  }
  if (!*result) return fw::answer_error_text(result->error());
  return string_answer(**result);
}

}  // namespace vl::host

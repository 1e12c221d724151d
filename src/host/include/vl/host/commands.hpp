#pragma once
// The host services' page commands, with the typed signatures their rows bind. They run on the
// main thread inside the dispatch, one at a time, and look at no caller: every window is served
// alike.
//
// Failures are ordinary answers (null, false, an empty array, ""); vl_store_delete,
// repair_translocation and google_oauth answer errors, as plain sentences. Paths are answered as text with every byte
// sequence that is not UTF-8 replaced by U+FFFD (a home folder may be named in another encoding; the JSON writer
// refuses such bytes, and the command frame treats a refused answer as fatal).
#include "vl/crypto/secret.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/runtime.hpp"
#include "vl/host/desktop.hpp"
#include "vl/host/documents.hpp"
#include "vl/host/state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vl::host {

// Documents folder, chart and session files.
fw::Answer vl_paths();
// Hands the chosen folder to the desktop's opener (fw::open_with_system).
fw::Answer open_vl_folder(const std::optional<std::string>& sub);
// The same with the opener handed in.
fw::Answer open_vl_folder_with(const std::optional<std::string>& sub, const SystemOpener& opener);
fw::Answer save_chart_file(const std::string& name, const std::string& json);
fw::Answer save_session_file(const std::string& name, const std::string& json);
fw::Answer delete_chart_file(const std::string& name);
fw::Answer delete_session_file(const std::string& name);
fw::Answer list_chart_files();
fw::Answer list_session_files();
fw::Answer list_chart_roster_files();

// The key-value store. The store state's lock is held for all file work of a call (the allow-list
// and empty-value checks of get and set come before it).
fw::Answer vl_store_get(StoreState& state, const std::string& key);
// The value may be the session or the client data key: it is taken as a secret text, and nothing
// of it outlives the call.
fw::Answer vl_store_set(StoreState& state, const std::string& key, const crypto::SecretBytes& value);
// True or false, or one of the two sentences as an error (STORE_KEY_NOT_ALLOWED,
// STORE_DELETE_FAILED).
fw::Answer vl_store_delete(StoreState& state, const std::string& key);
// The client data key, made (and stored) only when the store was read and holds none; null when
// a store file cannot be read, the older store cannot be migrated, or a new key cannot be stored.
fw::Answer vl_secret_get_or_create(StoreState& state);

// The install identifier in the application's data folder; "" when it can be neither read nor
// made and stored.
fw::Answer vl_install_id(fw::App& app);
// Whether the window named `label` (not the caller's) may use camera and microphone.
fw::Answer vl_grant_call_media(const std::string& label);
// {"translocated": bool} for the running executable.
fw::Answer install_health();
// Repairs a translocated copy and ends this instance shortly after (null), or a sentence.
fw::Answer repair_translocation(fw::App& app);
// The same with the repair's sources handed in.
fw::Answer repair_translocation_with_sources(const RepairSources& sources);

// Sign-in through the system browser against `base_url` (the compiled-in backend; the page's
// `apiBase` must name it), listening where `sign_in` says. Runs on the blocking pool; the code as
// a string, or a sentence.
fw::Answer google_oauth(fw::Runtime& runtime, const SignInState& sign_in, const std::string& api_base,
                        std::string_view base_url);

}  // namespace vl::host

#pragma once
// The bodies of the host services' page commands, with typed parameters. Each answers the exact
// JSON text of its answer; the command rows bind them. They run on the main thread, one at a time.
//
// Failures are ordinary answers (null, false, an empty array); only vl_store_delete answers an
// error, as a plain sentence. Paths are answered as text with every byte sequence that is not
// UTF-8 replaced by U+FFFD (a home folder may be named in another encoding; the JSON writer
// refuses such bytes, and the command frame treats a refused answer as fatal).
#include "vl/host/documents.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vl::host {

// Documents folder, chart and session files.
std::string vl_paths_command();
std::string open_vl_folder_command(const std::optional<std::string>& sub, const SystemOpener& opener);
std::string save_chart_file_command(std::string_view name, std::string_view json);
std::string save_session_file_command(std::string_view name, std::string_view json);
std::string delete_chart_file_command(std::string_view name);
std::string delete_session_file_command(std::string_view name);
std::string list_chart_files_command();
std::string list_session_files_command();
std::string list_chart_roster_files_command();

// The key-value store. `store_lock` is the store state's lock, held for all file work of a call
// (the allow-list and empty-value checks of get and set come before it).
std::string vl_store_get_command(std::mutex& store_lock, std::string_view key);
std::string vl_store_set_command(std::mutex& store_lock, std::string_view key, std::string_view value);
// The answer's JSON text, or one of the two plain sentences (STORE_KEY_NOT_ALLOWED,
// STORE_DELETE_FAILED).
std::expected<std::string, std::string> vl_store_delete_command(std::mutex& store_lock, std::string_view key);
// The client data key, made (and stored) only when the store was read and holds none; null when
// a store file cannot be read, the older store cannot be migrated, or a new key cannot be stored.
std::string vl_secret_get_or_create_command(std::mutex& store_lock);

}  // namespace vl::host

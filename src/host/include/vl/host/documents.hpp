#pragma once
// The astrologer's documents folder: where it is, how a name from the page becomes a file name,
// how a file is saved so that a failed save never costs the previous copy, and how the saved
// files are listed, condensed, deleted and shown in the desktop's file manager.
//
// Nothing is cached: every call resolves the folder afresh (the user may move or delete it at any
// time). Reads never follow a final link and never block: a FIFO, a device or a link named
// "x.json" is passed over like any file that cannot be read.
#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::host {

enum class DocumentsFolder : std::uint8_t { Charts, Sessions, Reports };

// "Veloran Kestrava" in the user's Documents folder, after creating its three subfolders (with
// any missing parents, 0777 before the umask). A subfolder that cannot be made is passed over: the
// root is answered all the same and a later file operation fails in its own way. None when the
// Documents folder cannot be named.
std::optional<std::filesystem::path> documents_root_dir();

std::filesystem::path documents_subdir(const std::filesystem::path& root, DocumentsFolder folder);

// The file a page's name stands for: <root>/<folder>/<sanitized name>.json.
std::filesystem::path document_file_path(const std::filesystem::path& root, DocumentsFolder folder,
                                         std::string_view name);

// The safe stem of a name, never empty: letters and numbers of any script (the Unicode Alphabetic
// property and the number categories Nd, Nl, No), the space, "-", "." and "_" stay; every other
// character (and every byte that is not UTF-8) becomes "_". Then surrounding spaces go, then
// surrounding dots (each once, in this order), then all beyond 120 characters and beyond 246
// bytes (cut at a character boundary); an empty result is "chart".
std::string sanitize_file_name(std::string_view name);

// Saves `bytes` at `target`: staged in "<name>.tmp" (created fresh, never through a link) and
// synced, the previous regular file copied to "<name>.bak" (a failed copy is passed over), then
// renamed over the target and the folder synced. False when the final name component is missing
// or not UTF-8, or staging or the rename failed; then the target, and a backup that was not yet
// replaced, keep their content and no temporary file stays.
bool write_file_with_backup(const std::filesystem::path& target, std::string_view bytes);

// Unlinks the target, then "<name>.bak", then "<name>.tmp", each attempt on its own; true when
// any of them went. Only names are removed: a folder named like the file stays.
bool delete_named_file(const std::filesystem::path& target);

// The text of every regular file of `folder` whose extension is exactly "json" and whose content
// is UTF-8, in the order the folder lists them; an entry that is a symbolic link counts when it
// leads to a regular file (followed safely: a link to a device, a FIFO, a folder or nothing is
// passed over without waiting). A folder that cannot be opened gives nothing.
// What is read is bounded: a file past the size bound of saved files is passed over unread, and so
// is a file larger than what the files before it in the folder's order left of the listing's read
// budget, or longer than the caller still wants: `each` answers, for every text it is given, the
// most bytes a later text may have to be read (a smaller one after a file passed over may still
// come). A failed allocation leaves by its exception.
// Before the first text, `expect` (when given) learns the summed size of the regular files among
// them, so that an answer can be sized once.
void visit_json_texts(const std::filesystem::path& folder, const std::function<std::size_t(std::string_view)>& each,
                      const std::function<void(std::uint64_t)>& expect = {});

// The two members of a chart file the roster needs, each any JSON value.
struct ChartEnvelopeHead {
  json::Document input;
  json::Document meta;
};

// Reads a chart file's text as {"input": .., "meta": .., ...} (other members ignored) or as the
// array [input, meta], by the strict reader: a missing or repeated member, text after the value or
// any other fault is an error (a description that never quotes the text).
std::expected<ChartEnvelopeHead, std::string> read_chart_envelope_head(std::string_view text);

// The roster's entry for a chart file's text: the compact stub {"input","meta","rosterStub":true}
// when the head reads and `input` is an object and `meta` an object with a numeric
// `schemaVersion`; otherwise the text itself, unchanged.
std::string roster_entry(std::string_view text);
// The stub alone; none when the text is its own entry (so that a listing need not copy it).
std::optional<std::string> roster_stub(std::string_view text);

// Starts the desktop's opener on a path (the opener is handed in by whoever owns it).
using SystemOpener = std::function<bool(std::string_view)>;
bool open_path_with_system(const std::filesystem::path& path, const SystemOpener& opener);

}  // namespace vl::host

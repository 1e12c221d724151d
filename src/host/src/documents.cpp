#include "vl/host/documents.hpp"

#include "limits.hpp"
#include "vl/fw/paths.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/files.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

namespace vl::host {

namespace fs = std::filesystem;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool keeps_character(UChar32 c) {
  if (c == ' ' || c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The final name component as UTF-8 text; none when the path has none or it is not UTF-8.
std::optional<std::string> final_component(const fs::path& target) {
  const fs::path name = target.filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || !json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

fs::path companion(const fs::path& target, const std::string& name, std::string_view suffix) {
  return target.parent_path() / (name + std::string(suffix));
}

}  // namespace

std::optional<fs::path> documents_root_dir() {
  auto documents = fw::documents_dir();
  if (!documents) return std::nullopt;
  fs::path root = *documents / DOCUMENTS_ROOT_NAME;
  for (auto folder : {DocumentsFolder::Charts, DocumentsFolder::Reports, DocumentsFolder::Sessions}) {
    // A folder that cannot be made shows itself in the file operation that needs it.
    std::error_code ec;
    fs::create_directories(documents_subdir(root, folder), ec);
  }
  return root;
}

fs::path documents_subdir(const fs::path& root, DocumentsFolder folder) {
  switch (folder) {
    case DocumentsFolder::Charts: return root / CHARTS_FOLDER;
    case DocumentsFolder::Sessions: return root / SESSIONS_FOLDER;
    case DocumentsFolder::Reports: return root / REPORTS_FOLDER;
  }
  return root;
}

fs::path document_file_path(const fs::path& root, DocumentsFolder folder, std::string_view name) {
  return documents_subdir(root, folder) / (sanitize_file_name(name) + std::string(DOCUMENT_SUFFIX));
}

std::string sanitize_file_name(std::string_view name) {
  // 1. Every character mapped; a byte sequence that is not UTF-8 is one character that goes.
  std::u32string mapped;
  mapped.reserve(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    mapped.push_back(c >= 0 && keeps_character(c) ? static_cast<char32_t>(c) : U'_');
  }
  // 2. Surrounding white space: only the space can be left after the mapping.
  std::u32string_view view = mapped;
  while (!view.empty() && view.front() == U' ') view.remove_prefix(1);
  while (!view.empty() && view.back() == U' ') view.remove_suffix(1);
  // 3. Then surrounding dots, so that spaces inside dots stay ('. a .' gives ' a ').
  while (!view.empty() && view.front() == U'.') view.remove_prefix(1);
  while (!view.empty() && view.back() == U'.') view.remove_suffix(1);
  // 4. A character count and then a byte count, both cut at a character boundary; nothing is
  // trimmed again after the cut.
  if (view.size() > STEM_MAX_CHARS) view = view.substr(0, STEM_MAX_CHARS);
  std::string stem;
  for (char32_t c : view) {
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, c);
    if (stem.size() + static_cast<std::size_t>(size) > STEM_MAX_BYTES) break;
    stem.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  // 5.
  if (stem.empty()) return std::string(FALLBACK_STEM);
  return stem;
}

bool write_file_with_backup(const fs::path& target, std::string_view bytes) {
  auto name = final_component(target);
  if (!name) return false;
  // Staged and synced first: until the rename the target is untouched, and after it the new
  // content survives a power loss (a rename of an unsynced file can leave an empty chart).
  os::AtomicWrite request{target, companion(target, *name, TEMP_SUFFIX), 0666, os::ModeRule::UnderUmask};
  auto staged = os::stage_file_atomic(request, bytes_of(bytes));
  if (!staged) return false;
  // The content the file had as this save began; a save without a previous file makes no backup.
  // Only a regular file is copied: a link in its place is replaced by the rename, not followed.
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0) {
    (void)os::copy_regular_file(target, companion(target, *name, BACKUP_SUFFIX));
  }
  // A failed folder sync leaves the new file in place but not yet for certain: not a save.
  return std::move(*staged).commit().has_value();
}

bool delete_named_file(const fs::path& target) {
  auto name = final_component(target);
  if (!name) return false;
  bool removed = false;
  for (const fs::path& path :
       {target, companion(target, *name, BACKUP_SUFFIX), companion(target, *name, TEMP_SUFFIX)}) {
    // unlink(2), never rmdir: a folder named like the file stays.
    if (::unlink(path.c_str()) == 0) removed = true;
  }
  return removed;
}

void visit_json_texts(const fs::path& folder, const std::function<std::size_t(std::string_view)>& each,
                      const std::function<void(std::uint64_t)>& expect) {
  auto opened = os::open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!opened) return;
  // Closed on every way out: a failed allocation below leaves by an exception.
  struct CloseDir {
    void operator()(DIR* stream) const noexcept { ::closedir(stream); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(opened->get()));
  if (dir == nullptr) return;
  opened->release();  // the stream owns it now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    // The extension follows the last dot; a name whose only dot leads it has none.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != DOCUMENT_EXTENSION) continue;
    names.emplace_back(name);
  }
  if (expect) {
    // The sizes as they stand now, so that the caller can make room once for all of them.
    std::uint64_t total = 0;
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) <= DOCUMENT_MAX_BYTES) {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
    expect(total);
  }
  dir.reset();
  std::size_t wanted = DOCUMENT_MAX_BYTES;
  std::size_t unread = LISTING_MAX_READ_BYTES;
  // One buffer for all the files: fresh memory costs more than reading into it, and is made once,
  // for the largest file, instead of once for each.
  std::vector<std::uint8_t> content;
  for (const std::string& name : names) {
    // A chart linked into the folder from elsewhere is one of the folder's charts; a link that
    // leads to anything but a regular file is passed over without being opened. A file larger
    // than the bound, than the caller still wants or than what is left of the listing's reads is
    // passed over unread.
    if (!os::read_regular_file_through_link_into(folder / name, std::min({DOCUMENT_MAX_BYTES, wanted, unread}),
                                                 content)) {
      continue;
    }
    unread -= content.size();
    std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    if (!json::is_valid_utf8(text)) continue;
    wanted = each(text);
  }
}

std::expected<ChartEnvelopeHead, std::string> read_chart_envelope_head(std::string_view text) {
  auto document = json::read_json(text);
  if (!document) return std::unexpected(document.error().message);
  const json::Value& root = *document;
  if (root.is_object()) {
    const json::Value* input = root.find("input");
    const json::Value* meta = root.find("meta");
    if (input == nullptr) return std::unexpected(std::string("missing field `input`"));
    if (meta == nullptr) return std::unexpected(std::string("missing field `meta`"));
    return ChartEnvelopeHead{document->share(*input), document->share(*meta)};
  }
  if (root.is_array()) {
    if (root.size() != 2) return std::unexpected(std::string("expected an array of two elements"));
    return ChartEnvelopeHead{document->share(root[0]), document->share(root[1])};
  }
  return std::unexpected(std::string("expected an object or an array"));
}

std::optional<std::string> roster_stub(std::string_view text) {
  auto head = read_chart_envelope_head(text);
  if (head && head->input.is_object() && head->meta.is_object()) {
    const json::Value* version = head->meta.find("schemaVersion");
    if (version != nullptr && version->is_number()) {
      auto stub = json::object({{"input", head->input}, {"meta", head->meta}, {"rosterStub", true}});
      if (auto written = json::encode_json_value(stub)) return std::move(*written);
    }
  }
  return std::nullopt;
}

std::string roster_entry(std::string_view text) {
  if (auto stub = roster_stub(text)) return std::move(*stub);
  return std::string(text);
}

bool open_path_with_system(const fs::path& path, const SystemOpener& opener) { return opener && opener(path.native()); }

}  // namespace vl::host

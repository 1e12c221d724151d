/*
 * Parses and checks an update manifest in JSON and builds the update check's answer from it.
 * read_manifest caps the input size and refuses unknown top-level members. It requires a semantic
 * "version" and a "platforms" object in which every entry holds exactly a non-empty url and
 * signature, and it then takes this platform's entry. "notes" and "pub_date" are optional texts.
 * offers_newer compares precedence with the running version. check_answer returns the JSON literal
 * null when nothing newer is offered, and otherwise an object with both version texts and the
 * optional texts.
 */
#include "vl/fw/updater/manifest.hpp"

#include "vl/fw/fatal.hpp"
#include "vl/fw/updater/limits.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

namespace vl::fw::updater {
namespace {

using Fail = std::unexpected<std::string>;

// An optional text member: absent or null is none, a string is kept, anything else is refused.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object, std::string_view key) {
  // An explicit JSON null counts the same as an absent member.
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail("the manifest's \"" + std::string(key) + "\" is not text");
  return std::optional<std::string>(std::string(v->as_string()));
}

// Every platform entry has the same form, whether or not this build uses it, so a manifest that
// would break another platform's client is refused here too.
std::expected<void, std::string> check_platform_entry(const json::Value& entry) {
  if (!entry.is_object()) return Fail("a platform entry of the manifest is not an object");
  // The count check runs only after this loop, so an entry with an extra member reports an unknown
  // member rather than a missing one.
  for (const json::Member& m : entry.members()) {
    if (m.key() != "url" && m.key() != "signature")
      return Fail("a platform entry of the manifest has an unknown member");
    if (!m.value().is_string() || m.value().as_string().empty()) {
      return Fail("a platform entry of the manifest has an empty or non-text \"" + std::string(m.key()) + "\"");
    }
  }
  // With every member already known to be url or signature, a size of 1 means one of them is
  // missing.
  if (entry.size() != 2) return Fail("a platform entry of the manifest lacks \"url\" or \"signature\"");
  return {};
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes, std::string_view platform) {
  // The size is checked before parsing, so oversized input never reaches the JSON reader.
  if (bytes.size() > limits::MANIFEST_MAX_BYTES) return Fail("the manifest is larger than 1 MiB");
  auto doc = json::read_json(bytes);
  if (!doc) return Fail("the manifest is not valid JSON: " + doc.error().message);
  const json::Value& root = *doc;
  if (!root.is_object()) return Fail("the manifest is not a JSON object");
  // Unknown members are refused before any value is read, whatever their content.
  for (const json::Member& m : root.members()) {
    const std::string_view k = m.key();
    if (k != "version" && k != "notes" && k != "pub_date" && k != "platforms") {
      return Fail("the manifest has an unknown member");
    }
  }

  Manifest out;
  const json::Value* version = root.find("version");
  if (version == nullptr || !version->is_string()) return Fail("the manifest has no \"version\" text");
  auto parsed = parse_semver(version->as_string());
  if (!parsed) return Fail("the manifest's \"version\" is not a semantic version");
  // The original text is kept for the answer, while the parsed form is used only for comparison.
  out.version_text = std::string(version->as_string());
  out.version = std::move(*parsed);

  auto notes = optional_text(root, "notes");
  if (!notes) return Fail(notes.error());
  out.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return Fail(pub_date.error());
  out.pub_date = std::move(*pub_date);

  const json::Value* platforms = root.find("platforms");
  if (platforms == nullptr || !platforms->is_object()) return Fail("the manifest has no \"platforms\" object");
  // Every entry is checked before this platform's is picked, so a bad entry for another platform
  // fails this client too.
  for (const json::Member& m : platforms->members()) {
    if (auto ok = check_platform_entry(m.value()); !ok) return Fail(ok.error());
  }
  const json::Value* mine = platforms->find(platform);
  if (mine == nullptr) return Fail("the manifest has no entry for " + std::string(platform));
  // check_platform_entry has already confirmed that both members exist as non-empty text.
  out.url = std::string((*mine)["url"].as_string());
  out.signature = std::string((*mine)["signature"].as_string());
  return out;
}

bool offers_newer(const Manifest& manifest, const SemVer& current) noexcept {
  // Strictly greater: for example, 1.2.0 against a running 1.2.0 compares 0 and is not newer,
  // while 1.3.0 against 1.2.0 is.
  return compare_precedence(manifest.version, current) > 0;
}

std::string check_answer(const Manifest& manifest, const SemVer& current, std::string_view current_text) {
  // This is the JSON literal null as text, not an empty string.
  if (!offers_newer(manifest, current)) return "null";
  std::string out;
  json::ObjectWriter w(out);
  // The answer spells its keys as currentVersion and pubDate, unlike the manifest's pub_date.
  w.text("version", manifest.version_text)
      .text("currentVersion", current_text)
      .optional_text("notes", manifest.notes)
      .optional_text("pubDate", manifest.pub_date);
  // Every text came out of the strict reader or the application itself, so it is UTF-8.
  if (!w.finish()) fatal("the update check's answer could not be written");
  return out;
}

}  // namespace vl::fw::updater

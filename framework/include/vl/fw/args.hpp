#pragma once
// Parameter conversion for page commands, in the texts the page sees. The argument body is read
// as JSON at most once, and only when a keyed parameter asks for it; parameters are taken one
// after another, and the first failure is the answer.
//
//   keyed, required: the body must be a JSON object holding the key, and the member must convert;
//                    a null member converts to no text and to no record.
//   keyed, optional: an absent key, a null member or a body that is not an object give nothing;
//                    a present member must convert.
//   any keyed parameter of a raw byte body fails.
// Every keyed failure reads "invalid args `<key>` for command `<name>`: <reason>".
#include "vl/crypto/secret.hpp"
#include "vl/fw/invoke.hpp"
#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw {

// Whether the argument body may hold a secret: then everything read from it is wiped when released.
enum class BodySecrecy : bool { Plain, Secret };

// Whether the body takes the canonical digest of a part of its arguments (a revision's snapshot, its
// commands' payloads): then the arguments are read keeping the canonical texts of their large parts
// (json::CANONICAL_TEXT_MIN_BYTES), which the digest hashes as they came instead of writing them anew.
// Any other call is read without: following the canonical form would cost every large read.
enum class BodyDigest : bool { None, Canonical };

class InvokeArgs {
public:
  // Keeps references to the invocation's command name and body; they must outlive this.
  explicit InvokeArgs(const Invocation& invocation) : m_invocation(invocation), m_command(invocation.command) {}
  // For a plugin or framework command: texts name the command without its "plugin:<module>|".
  InvokeArgs(const Invocation& invocation, std::string_view command, BodySecrecy secrecy = BodySecrecy::Plain,
             BodyDigest digest = BodyDigest::None)
      : m_invocation(invocation), m_command(command), m_secrecy(secrecy), m_digest(digest) {}

  std::expected<std::string, std::string> text(std::string_view key);
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key);
  std::expected<std::uint64_t, std::string> u64(std::string_view key);
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key);
  // A 32-bit signed integer; absent or null gives none.
  std::expected<std::optional<std::int32_t>, std::string> optional_i32(std::string_view key);
  // A text taken straight into wiped storage, with no other copy made of it on the way (read the
  // body with BodySecrecy::Secret, so that the copy the reader keeps is wiped too).
  std::expected<crypto::SecretBytes, std::string> secret_text(std::string_view key);
  // Any JSON value, null included; the key must be present. The value shares the body's arena:
  // however large, it is not copied.
  std::expected<json::Document, std::string> any(std::string_view key);
  // Any JSON value; absent gives null.
  std::expected<json::Document, std::string> any_or_null(std::string_view key);
  // The member a record of type `record_name` is read from: present, and a JSON object. The
  // record's own field checks report through `invalid`.
  std::expected<json::Document, std::string> record(std::string_view key, std::string_view record_name);

  // The full failure text for `key` with the given reason.
  std::string invalid(std::string_view key, std::string_view reason) const;

private:
  // The member, or null when it is absent and not required.
  std::expected<const json::Value*, std::string> find(std::string_view key, bool required);

  const Invocation& m_invocation;
  std::string_view m_command;
  BodySecrecy m_secrecy = BodySecrecy::Plain;
  BodyDigest m_digest = BodyDigest::None;
  std::optional<json::Document> m_body;
};

// The calling window's label, when the calling webview is a webview window; otherwise
// "current webview is not a WebviewWindow".
std::expected<std::string_view, std::string> invocation_window(const Invocation& invocation);

// "state not managed for field `state` on command `<name>`. You must call `.manage()` before
// using this command"
std::string state_not_managed_text(std::string_view command);

}  // namespace vl::fw

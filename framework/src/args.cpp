/*
 * Reads the named arguments of one invocation from its JSON body. The first lookup parses the body
 * once, within the invoke size and depth limits, and keeps the result in `m_body`; every later
 * lookup searches that parse. Each typed getter (`text`, `u64`, the optional forms,
 * `optional_i32`, `secret_text`, `any`, `record`) calls `find`, then checks the member's kind and
 * reports failures through `invalid`. Required getters refuse a missing key. Optional getters
 * return an empty value for an absent key or JSON null. A byte body is refused for every key.
 */
#include "vl/fw/args.hpp"

#include "vl/base/try.hpp"
#include "vl/fw/ipc/limits.hpp"
#include "vl/json/args.hpp"
#include "vl/json/reader.hpp"

#include <climits>

namespace vl::fw {

// Every error text names the key, the command and a reason, so the caller can tell which argument
// failed.
std::string InvokeArgs::invalid(std::string_view key, std::string_view reason) const {
  return json::invalid_args_text(key, m_command, reason);
}

std::expected<const json::Value*, std::string> InvokeArgs::find(std::string_view key, bool required) {
  std::string_view command = m_command;
  // A byte body is refused before any parse is tried, so binary data is never read as JSON.
  if (m_invocation.body_kind == BodyKind::Bytes) {
    return std::unexpected(invalid(key, json::bytes_payload_reason(command, key)));
  }
  // If the parse fails, `m_body` stays empty, and the next lookup parses the same body again.
  if (!m_body) {
    json::ReadOptions options;
    options.max_bytes = MAX_INVOKE_BODY_BYTES;
    options.max_depth = MAX_INVOKE_BODY_DEPTH;
    options.wipe = m_secrecy == BodySecrecy::Secret;
    if (m_digest == BodyDigest::Canonical) options.canonical_text_min_bytes = json::CANONICAL_TEXT_MIN_BYTES;
    auto parsed = json::read_json(m_invocation.body, options);
    if (!parsed) return std::unexpected(invalid(key, parsed.error().message));
    m_body = std::move(*parsed);
  }
  // The returned pointer points into `m_body`, so it is only usable while that parse is held.
  if (const json::Value* member = m_body->find(key)) return member;
  // Optional lookups get a null pointer instead of an error, which the callers treat as "not
  // given".
  if (required) return std::unexpected(invalid(key, json::missing_key_reason(command, key)));
  return nullptr;
}

std::expected<std::string, std::string> InvokeArgs::text(std::string_view key) {
  auto member = VL_TRY(find(key, true));
  if (!member->is_string()) return std::unexpected(invalid(key, json::invalid_type_reason(*member, "a string")));
  return std::string(member->as_string());
}

std::expected<std::optional<std::string>, std::string> InvokeArgs::optional_text(std::string_view key) {
  auto member = VL_TRY(find(key, false));
  // An absent key and an explicit null give the same empty result, but a present value of any
  // other non-string kind is still an error.
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return std::unexpected(invalid(key, json::invalid_type_reason(*member, "a string")));
  return std::optional<std::string>(member->as_string());
}

std::expected<std::uint64_t, std::string> InvokeArgs::u64(std::string_view key) {
  auto member = VL_TRY(find(key, true));
  auto value = json::get_u64(*member);
  if (!value) return std::unexpected(invalid(key, json::invalid_type_reason(*member, "u64")));
  return *value;
}

std::expected<std::optional<std::uint64_t>, std::string> InvokeArgs::optional_u64(std::string_view key) {
  auto member = VL_TRY(find(key, false));
  if (member == nullptr || member->is_null()) return std::optional<std::uint64_t>();
  auto value = json::get_u64(*member);
  if (!value) return std::unexpected(invalid(key, json::invalid_type_reason(*member, "u64")));
  return std::optional<std::uint64_t>(*value);
}

std::expected<std::optional<std::int32_t>, std::string> InvokeArgs::optional_i32(std::string_view key) {
  auto member = VL_TRY(find(key, false));
  if (member == nullptr || member->is_null()) return std::optional<std::int32_t>();
  auto value = json::get_i64(*member);
  // Any integer that `get_i64` accepts is range-checked here. For example, 2147483648 parses but
  // is above `INT32_MAX`, so it gets the same "i32" reason as a non-integer.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) {
    return std::unexpected(invalid(key, json::invalid_type_reason(*member, "i32")));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*value));
}

std::expected<crypto::SecretBytes, std::string> InvokeArgs::secret_text(std::string_view key) {
  auto member = VL_TRY(find(key, true));
  if (!member->is_string()) return std::unexpected(invalid(key, json::invalid_type_reason(*member, "a string")));
  return crypto::SecretBytes::from_text(member->as_string());
}

std::expected<json::Document, std::string> InvokeArgs::any(std::string_view key) {
  auto member = VL_TRY(find(key, true));
  // No kind check is made: any JSON value is shared out of the cached body.
  return m_body->share(*member);
}

std::expected<json::Document, std::string> InvokeArgs::any_or_null(std::string_view key) {
  auto member = VL_TRY(find(key, false));
  // A missing key gives a default `Document`, while a present null is shared like any other value.
  return member == nullptr ? json::Document() : m_body->share(*member);
}

std::expected<json::Document, std::string> InvokeArgs::record(std::string_view key, std::string_view record_name) {
  auto member = VL_TRY(find(key, true));
  if (!member->is_object()) {
    // The expected-type text names the record. For example, a `record_name` of `Point` reads as
    // "struct Point" in the reason.
    std::string expected("struct ");
    expected.append(record_name);
    return std::unexpected(invalid(key, json::invalid_type_reason(*member, expected)));
  }
  return m_body->share(*member);
}

std::expected<std::string_view, std::string> invocation_window(const Invocation& invocation) {
  if (!invocation.webview_window) return std::unexpected(std::string("current webview is not a WebviewWindow"));
  // The view refers to the invocation's own label, so it must not outlive the invocation.
  return std::string_view(invocation.window_label);
}

std::string state_not_managed_text(std::string_view command) {
  std::string text("state not managed for field `state` on command `");
  text.append(command).append("`. You must call `.manage()` before using this command");
  return text;
}

}  // namespace vl::fw

#include "vl/spatial/records.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <functional>
#include <limits>
#include <span>

namespace vl::spatial {
namespace {

using json::Value;
using Failure = std::optional<std::string>;  // a member reader's refusal, or nothing

struct Field {
  std::string_view key;
  bool optional = false;
};

std::string quoted_keys(std::span<const Field> fields) {
  std::string out;
  if (fields.size() == 1) return "`" + std::string(fields[0].key) + "`";
  if (fields.size() == 2) {
    return "`" + std::string(fields[0].key) + "` or `" + std::string(fields[1].key) + "`";
  }
  out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += fields[i].key;
    out += "`";
  }
  return out;
}

std::string record_text(std::string_view name) { return "struct " + std::string(name); }

// The one walk that every record reader shares. `member` reads the value of field i (never called
// for an optional field holding null, which stays absent).
Failure read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                    const std::function<Failure(std::size_t, const Value&)>& member) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) return "unknown field `" + key + "`, expected " + quoted_keys(fields);
      seen[index] = true;
      if (fields[index].optional && value.is_null()) continue;
      if (auto f = member(index, value)) return f;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) return "missing field `" + std::string(fields[i].key) + "`";
    }
    return std::nullopt;
  }
  if (v.is_array()) {
    const auto& items = v.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        return "invalid length " + std::to_string(items.size()) + ", expected " + record_text(name) + " with " +
               std::to_string(fields.size()) + " elements";
      }
      if (fields[i].optional && items[i].is_null()) continue;
      if (auto f = member(i, items[i])) return f;
    }
    if (items.size() > fields.size()) {
      return "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array";
    }
    return std::nullopt;
  }
  return json::invalid_type_reason(v, record_text(name));
}

Failure read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return json::invalid_type_reason(v, "a string");
  out = v.get_ref<const Value::string_t&>();
  return std::nullopt;
}

Failure read_optional_text(const Value& v, std::optional<std::string>& out) {
  std::string text;
  if (auto f = read_text(v, text)) return f;
  out = std::move(text);
  return std::nullopt;
}

Failure read_i64(const Value& v, std::int64_t& out) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (auto n = json::get_i64(v)) {
      out = *n;
      return std::nullopt;
    }
    return "invalid value: integer `" + std::to_string(v.get<std::uint64_t>()) + "`, expected i64";
  }
  return json::invalid_type_reason(v, "i64");
}

Failure read_u32(const Value& v, std::uint32_t& out) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto n = json::get_u64(v);
    if (n && *n <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(*n);
      return std::nullopt;
    }
    std::string shown = n ? std::to_string(*n) : std::to_string(*json::get_i64(v));
    return "invalid value: integer `" + shown + "`, expected u32";
  }
  return json::invalid_type_reason(v, "u32");
}

Failure read_text_list(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return json::invalid_type_reason(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v.get_ref<const Value::array_t&>()) {
    if (auto f = read_text(item, list.emplace_back())) return f;
  }
  out = std::move(list);
  return std::nullopt;
}

template <class T>
Failure read_nested(const Value& v, T& out, std::expected<T, RecordError> (*reader)(const Value&)) {
  auto r = reader(v);
  if (!r) return std::move(r.error().message);
  out = std::move(*r);
  return std::nullopt;
}

template <class T>
std::expected<T, RecordError> finish(Failure failure, T&& record) {
  if (failure) return std::unexpected(RecordError{std::move(*failure)});
  return std::move(record);
}

constexpr Field ACTOR_FIELDS[] = {{"kind"}, {"id"}};
constexpr Field COMMAND_FIELDS[] = {{"commandId"}, {"idempotencyKey"}, {"projectId"}, {"deviceId"},
                                    {"baseRevisionHash", true}, {"actor"}, {"type"}, {"schemaVersion"},
                                    {"payload"}, {"payloadHash"}};
constexpr Field ENVELOPE_FIELDS[] = {{"revisionId"}, {"projectId"}, {"revisionNumber"}, {"parentRevisionId", true},
                                     {"parentContentHash", true}, {"schemaVersion"}, {"snapshot"},
                                     {"orderedCommandIds"}, {"verificationState"}, {"provenanceDigest"},
                                     {"contentHash"}, {"author"}, {"reason"}, {"createdAt"}};
constexpr Field APPEND_FIELDS[] = {{"revision"}, {"commands"}, {"engineProvenance"}, {"migrationReport", true}};
constexpr Field CREATE_FIELDS[] = {{"projectId"}, {"ownerId"}, {"organizationId", true}, {"title"},
                                   {"propertyProgram"}, {"locale"}, {"displayUnit"}, {"createdAt"}};
constexpr Field ARTIFACT_FIELDS[] = {{"artifactId"}, {"ownerId"}, {"projectId"}, {"revisionId"}, {"kind"},
                                     {"label"}, {"payload"}, {"engineVersion"}, {"engineProvenance"}, {"createdAt"}};
constexpr Field ACCESS_FIELDS[] = {{"ownerId"}, {"runId"}, {"inventoryChecksum"}, {"projectId"}};
constexpr Field KDF_FIELDS[] = {{"algorithm"}, {"memoryKib"}, {"iterations"}, {"parallelism"}};
constexpr Field RECOVERY_FIELDS[] = {{"version"}, {"kdf"}, {"salt"}, {"nonce"}, {"ciphertext"}};

// Writing helpers: every text through the strict string writer.
class Out {
public:
  explicit Out(std::string& out) : m_out(out), m_mark(out.size()) {}
  void raw(std::string_view s) { m_out.append(s); }
  void key(std::string_view k, bool first = false) {
    if (!first) m_out.push_back(',');
    ok(json::append_json_string(m_out, k));
    m_out.push_back(':');
  }
  void text(std::string_view s) { ok(json::append_json_string(m_out, s)); }
  void optional_text(const std::optional<std::string>& s) {
    if (s) {
      text(*s);
    } else {
      m_out.append("null");
    }
  }
  void integer(std::int64_t n) { json::append_json_integer(m_out, n); }
  void unsigned_integer(std::uint64_t n) { json::append_json_integer(m_out, n); }
  void boolean(bool b) { m_out.append(b ? "true" : "false"); }
  void value(const Value& v) { ok(json::write_compact_json(v, m_out).has_value()); }
  void text_list(const std::vector<std::string>& list) {
    m_out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) m_out.push_back(',');
      text(list[i]);
    }
    m_out.push_back(']');
  }
  void actor(const SpatialActor& a) {
    raw("{");
    key("kind", true);
    text(a.kind);
    key("id");
    text(a.id);
    raw("}");
  }
  std::expected<void, SpatialRepositoryError> result() {
    if (m_ok) return {};
    m_out.resize(m_mark);
    return std::unexpected(VALIDATION);
  }

private:
  void ok(bool b) { m_ok = m_ok && b; }
  std::string& m_out;
  std::size_t m_mark;
  bool m_ok = true;
};

}  // namespace

std::expected<SpatialActor, RecordError> read_spatial_actor(const Value& value) {
  SpatialActor a;
  auto f = read_record(value, "SpatialActor", ACTOR_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    return i == 0 ? read_text(v, a.kind) : read_text(v, a.id);
  });
  return finish(std::move(f), std::move(a));
}

std::expected<SpatialCommand, RecordError> read_spatial_command(const Value& value) {
  SpatialCommand c;
  auto f = read_record(value, "SpatialCommand", COMMAND_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_text(v, c.command_id);
      case 1: return read_text(v, c.idempotency_key);
      case 2: return read_text(v, c.project_id);
      case 3: return read_text(v, c.device_id);
      case 4: return read_optional_text(v, c.base_revision_hash);
      case 5: return read_nested(v, c.actor, &read_spatial_actor);
      case 6: return read_text(v, c.type);
      case 7: return read_i64(v, c.schema_version);
      case 8: c.payload = v; return std::nullopt;
      default: return read_text(v, c.payload_hash);
    }
  });
  return finish(std::move(f), std::move(c));
}

std::expected<SpatialRevisionEnvelope, RecordError> read_spatial_revision_envelope(const Value& value) {
  SpatialRevisionEnvelope e;
  auto f = read_record(value, "SpatialRevisionEnvelope", ENVELOPE_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_text(v, e.revision_id);
      case 1: return read_text(v, e.project_id);
      case 2: return read_i64(v, e.revision_number);
      case 3: return read_optional_text(v, e.parent_revision_id);
      case 4: return read_optional_text(v, e.parent_content_hash);
      case 5: return read_i64(v, e.schema_version);
      case 6: e.snapshot = v; return std::nullopt;
      case 7: return read_text_list(v, e.ordered_command_ids);
      case 8: return read_text(v, e.verification_state);
      case 9: return read_text(v, e.provenance_digest);
      case 10: return read_text(v, e.content_hash);
      case 11: return read_nested(v, e.author, &read_spatial_actor);
      case 12: return read_text(v, e.reason);
      default: return read_text(v, e.created_at);
    }
  });
  return finish(std::move(f), std::move(e));
}

std::expected<SpatialRevisionAppendInput, RecordError> read_spatial_revision_append_input(const Value& value) {
  SpatialRevisionAppendInput in;
  auto f = read_record(value, "SpatialRevisionAppendInput", APPEND_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_nested(v, in.revision, &read_spatial_revision_envelope);
      case 1: {
        if (!v.is_array()) return json::invalid_type_reason(v, "a sequence");
        in.commands.clear();
        in.commands.reserve(v.size());
        for (const auto& item : v.get_ref<const Value::array_t&>()) {
          if (auto failure = read_nested(item, in.commands.emplace_back(), &read_spatial_command)) return failure;
        }
        return std::nullopt;
      }
      case 2: in.engine_provenance = v; return std::nullopt;
      default: in.migration_report = v; return std::nullopt;
    }
  });
  return finish(std::move(f), std::move(in));
}

std::expected<SpatialProjectCreateInput, RecordError> read_spatial_project_create_input(const Value& value) {
  SpatialProjectCreateInput p;
  auto f = read_record(value, "SpatialProjectCreateInput", CREATE_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_text(v, p.project_id);
      case 1: return read_text(v, p.owner_id);
      case 2: return read_optional_text(v, p.organization_id);
      case 3: return read_text(v, p.title);
      case 4: return read_text(v, p.property_program);
      case 5: return read_text(v, p.locale);
      case 6: return read_text(v, p.display_unit);
      default: return read_text(v, p.created_at);
    }
  });
  return finish(std::move(f), std::move(p));
}

std::expected<ArtifactPutInput, RecordError> read_artifact_put_input(const Value& value) {
  ArtifactPutInput a;
  auto f = read_record(value, "ArtifactPutInput", ARTIFACT_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_text(v, a.artifact_id);
      case 1: return read_text(v, a.owner_id);
      case 2: return read_text(v, a.project_id);
      case 3: return read_text(v, a.revision_id);
      case 4: return read_text(v, a.kind);
      case 5: return read_text(v, a.label);
      case 6: a.payload = v; return std::nullopt;
      case 7: return read_text(v, a.engine_version);
      case 8: a.engine_provenance = v; return std::nullopt;
      default: return read_text(v, a.created_at);
    }
  });
  return finish(std::move(f), std::move(a));
}

std::expected<MigrationAccessInput, RecordError> read_migration_access_input(const Value& value) {
  MigrationAccessInput m;
  auto f = read_record(value, "MigrationAccessInput", ACCESS_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_text(v, m.owner_id);
      case 1: return read_text(v, m.run_id);
      case 2: return read_text(v, m.inventory_checksum);
      default: return read_text(v, m.project_id);
    }
  });
  return finish(std::move(f), std::move(m));
}

std::expected<RecoveryKdf, RecordError> read_recovery_kdf(const Value& value) {
  RecoveryKdf k;
  auto f = read_record(value, "RecoveryKdf", KDF_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_text(v, k.algorithm);
      case 1: return read_u32(v, k.memory_kib);
      case 2: return read_u32(v, k.iterations);
      default: return read_u32(v, k.parallelism);
    }
  });
  return finish(std::move(f), std::move(k));
}

std::expected<RecoveryEnvelope, RecordError> read_recovery_envelope(const Value& value) {
  RecoveryEnvelope e;
  auto f = read_record(value, "RecoveryEnvelope", RECOVERY_FIELDS, [&](std::size_t i, const Value& v) -> Failure {
    switch (i) {
      case 0: return read_u32(v, e.version);
      case 1: return read_nested(v, e.kdf, &read_recovery_kdf);
      case 2: return read_text(v, e.salt);
      case 3: return read_text(v, e.nonce);
      default: return read_text(v, e.ciphertext);
    }
  });
  return finish(std::move(f), std::move(e));
}

std::expected<SpatialActor, RecordError> parse_spatial_actor(std::string_view text) {
  // Only the four JSON white-space characters may surround the value (the reader allows no more).
  std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos) return std::unexpected(RecordError{"EOF while parsing a value"});
  if (text[start] != '{' && text[start] != '[') return std::unexpected(RecordError{"expected struct SpatialActor"});
  auto value = json::read_json(text);
  if (!value) {
    if (value.error().kind == json::ReadErrorKind::DuplicateKey) return std::unexpected(RecordError{"duplicate field"});
    if (value.error().kind == json::ReadErrorKind::Syntax) return std::unexpected(RecordError{"trailing characters or invalid JSON"});
    return std::unexpected(RecordError{value.error().message});
  }
  return read_spatial_actor(*value);
}

std::expected<Value, SpatialRepositoryError> parse_stored_json(std::string_view text) {
  auto value = json::read_json(text, json::ReadOptions{.max_depth = json::MAX_DEPTH});
  if (!value) return std::unexpected(INTEGRITY);
  return std::move(*value);
}

std::expected<void, SpatialRepositoryError> write_spatial_actor(const SpatialActor& actor, std::string& out) {
  Out w(out);
  w.actor(actor);
  return w.result();
}

std::expected<std::string, SpatialRepositoryError> spatial_actor_json(const SpatialActor& actor) {
  std::string out;
  if (auto r = write_spatial_actor(actor, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, SpatialRepositoryError> write_revision_envelope(const SpatialRevisionEnvelope& e, std::string& out) {
  Out w(out);
  w.raw("{");
  w.key("revisionId", true);
  w.text(e.revision_id);
  w.key("projectId");
  w.text(e.project_id);
  w.key("revisionNumber");
  w.integer(e.revision_number);
  w.key("parentRevisionId");
  w.optional_text(e.parent_revision_id);
  w.key("parentContentHash");
  w.optional_text(e.parent_content_hash);
  w.key("schemaVersion");
  w.integer(e.schema_version);
  w.key("snapshot");
  w.value(e.snapshot);
  w.key("orderedCommandIds");
  w.text_list(e.ordered_command_ids);
  w.key("verificationState");
  w.text(e.verification_state);
  w.key("provenanceDigest");
  w.text(e.provenance_digest);
  w.key("contentHash");
  w.text(e.content_hash);
  w.key("author");
  w.actor(e.author);
  w.key("reason");
  w.text(e.reason);
  w.key("createdAt");
  w.text(e.created_at);
  w.raw("}");
  return w.result();
}

std::expected<std::string, SpatialRepositoryError> write_append_result(const SpatialRevisionAppendResult& result) {
  std::string out;
  out.reserve(128);
  out.append("{\"revision\":");
  if (auto r = write_revision_envelope(result.revision, out); !r) return std::unexpected(r.error());
  out.append(",\"replayed\":");
  out.append(result.replayed ? "true" : "false");
  out.append(",\"activeRevisionMoved\":");
  out.append(result.active_revision_moved ? "true" : "false");
  out.push_back('}');
  return out;
}

std::expected<void, SpatialRepositoryError> write_recovery_kdf(const RecoveryKdf& kdf, std::string& out) {
  Out w(out);
  w.raw("{");
  w.key("algorithm", true);
  w.text(kdf.algorithm);
  w.key("memoryKib");
  w.unsigned_integer(kdf.memory_kib);
  w.key("iterations");
  w.unsigned_integer(kdf.iterations);
  w.key("parallelism");
  w.unsigned_integer(kdf.parallelism);
  w.raw("}");
  return w.result();
}

std::expected<std::string, SpatialRepositoryError> write_recovery_envelope(const RecoveryEnvelope& e) {
  std::string out;
  Out w(out);
  w.raw("{");
  w.key("version", true);
  w.unsigned_integer(e.version);
  w.key("kdf");
  if (auto r = write_recovery_kdf(e.kdf, out); !r) return std::unexpected(r.error());
  w.key("salt");
  w.text(e.salt);
  w.key("nonce");
  w.text(e.nonce);
  w.key("ciphertext");
  w.text(e.ciphertext);
  w.raw("}");
  if (auto r = w.result(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vl::spatial

#include "legacy_reader.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace vl::json::legacy {
namespace {

// Builds the value from nlohmann's SAX events; refuses what the DOM parser would let through.
class Builder {
public:
  explicit Builder(std::size_t max_depth) : m_max_depth(max_depth) { m_stack.reserve(16); }

  bool null() { return place(Value(nullptr)); }
  bool boolean(bool v) { return place(Value(v)); }
  // The lexer hands non-negative integer texts to number_unsigned, so a signed zero here can only
  // come from "-0", which is the float -0.0.
  bool number_integer(Value::number_integer_t v) {
    if (v == 0) return place(Value(-0.0));
    return place(Value(v));
  }
  bool number_unsigned(Value::number_unsigned_t v) { return place(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return place(Value(v)); }
  bool string(Value::string_t& v) { return place(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail(ReadErrorKind::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool key(Value::string_t& k) {
    auto& members = m_stack.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) return fail(ReadErrorKind::DuplicateKey, "duplicate object key");
    m_pending = &it->second;
    return true;
  }
  bool end_object() {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_array() {
    m_stack.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!m_error) {
      m_offset = position;
      // Error 406 is the lexer's number overflow (a literal beyond the double range).
      if (ex.id == 406) {
        m_error = ReadErrorKind::NumberOutOfRange;
        m_message = "number out of range";
      } else {
        m_error = ReadErrorKind::Syntax;
        m_message = "invalid JSON syntax";
      }
    }
    return false;
  }

  // The builder's own refusals (duplicate key, depth) carry no position: SAX does not tell us one.
  bool failed() const { return m_error.has_value(); }
  ReadError error() const {
    if (m_offset == NO_OFFSET) return ReadError{*m_error, 0, m_message};
    return ReadError{*m_error, m_offset, m_message + " at byte " + std::to_string(m_offset)};
  }
  Value take() { return std::move(m_root); }

private:
  static constexpr std::size_t NO_OFFSET = std::numeric_limits<std::size_t>::max();

  bool fail(ReadErrorKind kind, const char* message) {
    m_error = kind;
    m_message = message;
    return false;
  }

  Value* slot() {
    if (m_stack.empty()) return &m_root;
    Value* top = m_stack.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Value::array_t&>();
      items.emplace_back();
      return &items.back();
    }
    return m_pending;
  }

  bool place(Value&& v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(Value::value_t type) {
    if (m_stack.size() >= m_max_depth) return fail(ReadErrorKind::TooDeep, "nesting too deep");
    Value* s = slot();
    *s = Value(type);
    m_stack.push_back(s);
    return true;
  }

  std::size_t m_max_depth;
  Value m_root;
  std::vector<Value*> m_stack;
  Value* m_pending = nullptr;
  std::optional<ReadErrorKind> m_error;
  std::string m_message;
  std::size_t m_offset = NO_OFFSET;
};

}  // namespace

std::expected<Value, ReadError> read_json(std::string_view text, const ReadOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return std::unexpected(ReadError{ReadErrorKind::TooLarge, 0, "JSON text too large"});
  }
  // nlohmann skips a leading byte order mark; RFC 8259 texts never carry one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(ReadError{ReadErrorKind::ByteOrderMark, 0, "byte order mark at byte 0"});
  }
  Builder builder(options.max_depth);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // Only allocation failures can get here; they are still a refusal, never a crash.
    return std::unexpected(ReadError{ReadErrorKind::Syntax, 0, "JSON text could not be read"});
  }
  if (!ok) {
    if (builder.failed()) return std::unexpected(builder.error());
    return std::unexpected(ReadError{ReadErrorKind::Syntax, 0, "invalid JSON syntax"});
  }
  return builder.take();
}

}  // namespace vl::json::legacy

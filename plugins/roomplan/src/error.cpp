/*
 * Produces RoomPlanError's display and debug texts. display picks the text per variant. debug
 * writes the variant's name with the carried value's debug form in parentheses, and nests a record
 * form for the Json and Framework wrappers. In the alternate form, each nesting level is indented
 * by four more spaces.
 */
#include "vl/roomplan/roomplan.hpp"

#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

namespace vl::roomplan {
namespace {

std::string debug_text(std::string_view text) { return json::quoted_whole(text); }

std::string tuple(std::string_view name, const std::string& inner, bool alternate) {
  if (!alternate) return std::string(name) + "(" + inner + ")";
  // One field per line, indented by four spaces, each followed by a comma.
  std::string indented;
  // Four spaces follow each newline of the inner text, so an inner record spanning lines sits one
  // level deeper: "JsonError {\n    message: \"m\",\n}" becomes "Json(\n    JsonError {\n
  // message: \"m\",\n    },\n)".
  for (char c : inner) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return std::string(name) + "(\n    " + indented + ",\n)";
}

std::string record(std::string_view type, std::string_view message, bool alternate) {
  if (!alternate) return std::string(type) + " { message: " + debug_text(message) + " }";
  return std::string(type) + " {\n    message: " + debug_text(message) + ",\n}";
}

}  // namespace

std::string RoomPlanError::display() const {
  struct Visitor {
    std::string operator()(const Unsupported&) const { return "room scan is not supported on this platform/device"; }
    std::string operator()(const Native& n) const { return n.text; }
    std::string operator()(const JsonError& e) const { return e.message; }
    std::string operator()(const FrameworkError& e) const { return e.message; }
  };
  return std::visit(Visitor{}, m_value);
}

std::string RoomPlanError::debug(bool alternate) const {
  // Unsupported carries nothing, so both forms give only its name.
  if (std::holds_alternative<Unsupported>(m_value)) return "Unsupported";
  if (const auto* n = std::get_if<Native>(&m_value)) return tuple("Native", debug_text(n->text), alternate);
  if (const auto* j = std::get_if<JsonError>(&m_value)) {
    return tuple("Json", record("JsonError", j->message, alternate), alternate);
  }
  // By elimination only FrameworkError remains; an alternative added to Variant without a branch
  // here would make std::get throw bad_variant_access.
  const auto& f = std::get<FrameworkError>(m_value);
  return tuple("Framework", record("FrameworkError", f.message, alternate), alternate);
}

}  // namespace vl::roomplan

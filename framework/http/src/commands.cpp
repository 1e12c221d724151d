/*
 * Each command body forwards the call to the shared fetch client along with the calling webview. A
 * failure becomes an error answer carrying the FetchError's JSON, and a success becomes its JSON
 * value. CallScopes maps the call's grants to URL scopes through the permission table.
 */
#include "commands.hpp"

#include "fetch_json.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/ipc/permissions.hpp"

namespace vl::fw::http {
namespace {

Answer error_answer(const FetchError& error) { return answer_error(error.json()); }

}  // namespace

std::expected<std::vector<UrlScope>, std::string> CallScopes::extract(Extraction& x) {
  std::vector<UrlScope> scopes;
  const auto& table = x.app().context().permissions;
  if (!table) return scopes;
  for (const CommandGrant* grant : x.invocation().grants) {
    if (!grant->scope) continue;
    auto scope = table->command_scopes.find(*grant->scope);
    // A grant whose scope name the table lacks adds nothing; two grants naming one scope add it
    // twice.
    if (scope != table->command_scopes.end()) scopes.push_back(scope->second);
  }
  return scopes;
}

std::expected<FetchRequest, std::string> RequestArg::extract(Extraction& x) {
  auto member = VL_TRY(x.args().any("request"));
  auto request = fetch_request_from_json(member.value());
  // The parser's reason is passed to the frame's invalid-argument text for "request".
  if (!request) return std::unexpected(x.args().invalid("request", request.error()));
  return std::move(*request);
}

Answer fetch_command(PageFetch& fetch, CallerWebview caller, std::vector<UrlScope> scopes, FetchRequest request) {
  // The id is tied to this webview: the other commands answer UnknownId for another webview's id.
  auto rid = fetch.client.fetch(caller.webview, std::move(scopes), std::move(request));
  if (!rid) return error_answer(rid.error());
  return answer_value(rid_json(*rid));
}

Answer fetch_send_command(PageFetch& fetch, CallerWebview caller, std::uint64_t rid) {
  auto response = fetch.client.send(caller.webview, rid);
  if (!response) return error_answer(response.error());
  return answer_value(response_json(*response));
}

Answer fetch_read_body_command(PageFetch& fetch, CallerWebview caller, std::uint64_t rid) {
  auto chunk = fetch.client.read_body(caller.webview, rid);
  if (!chunk) return error_answer(chunk.error());
  return answer_value(chunk_json(*chunk));
}

Answer fetch_cancel_command(PageFetch& fetch, CallerWebview caller, std::uint64_t rid) {
  // Cancelling works in any state, even after a failure; only an unknown or foreign id is an
  // error.
  if (auto cancelled = fetch.client.cancel(caller.webview, rid); !cancelled) return error_answer(cancelled.error());
  return answer_value("null");
}

}  // namespace vl::fw::http

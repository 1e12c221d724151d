#pragma once
// The page fetch commands as typed bodies of the command frame: the process's fetch client as a
// managed record, the parameters the rows take from a call, and one body per command.
//
// Every body may wait on the network (send and read_body wait for the driver), so their rows are
// asynchronous: they run on runtime workers, never on the main thread.
#include "vl/fw/command.hpp"
#include "vl/fw/http/fetch.hpp"

#include <cstdint>
#include <vector>

namespace vl::fw::http {

// The fetch client of the process's pages, with the one cookie jar they share. Registered by the
// fetch plugin's setup; it ends with the application (after its runtime has stopped).
struct PageFetch {
  PageFetch(Runtime& runtime, ClientOptions options) : client(runtime, std::move(options)) {}
  FetchClient client;
};

// The scopes of the grants that let the call through, as the permission table holds them. A grant
// without a scope adds none; no scope at all allows no address.
struct CallScopes {
  using type = std::vector<UrlScope>;
  static std::expected<type, std::string> extract(Extraction& x);
};

// The `request` argument of "fetch": {"method", "url", "headers": [[name, value], ..], "body":
// base64 or null}. A malformed one is the frame's argument error for `request`.
struct RequestArg {
  using type = FetchRequest;
  static std::expected<type, std::string> extract(Extraction& x);
};

// "fetch": checks and keeps the request for the calling webview; {"rid"}.
Answer fetch_command(PageFetch& fetch, CallerWebview caller, std::vector<UrlScope> scopes, FetchRequest request);
// "fetch_send": {"status", "url", "headers"} of the final response.
Answer fetch_send_command(PageFetch& fetch, CallerWebview caller, std::uint64_t rid);
// "fetch_read_body": {"chunk": base64, "done"}.
Answer fetch_read_body_command(PageFetch& fetch, CallerWebview caller, std::uint64_t rid);
// "fetch_cancel" and "fetch_cancel_body": null; the request is freed.
Answer fetch_cancel_command(PageFetch& fetch, CallerWebview caller, std::uint64_t rid);

}  // namespace vl::fw::http

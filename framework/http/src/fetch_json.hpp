#pragma once
// The page-facing shapes of the fetch commands: the `request` argument of "fetch" and the
// answers of "fetch", "fetch_send" and "fetch_read_body".
#include "vl/fw/http/fetch.hpp"
#include "vl/json/value.hpp"

#include <expected>
#include <string>

namespace vl::fw::http {

// {"method": text, "url": text, "headers": [[name, value], ..], "body": base64 text or null}.
// "headers" and "body" may be absent. The error is the reason, for the command's argument error.
std::expected<FetchRequest, std::string> fetch_request_from_json(const json::Value& request);

// {"rid": id}
std::string rid_json(RequestId rid);
// {"status": n, "url": text, "headers": [[name, value], ..]}, in this order. Header bytes that
// are not UTF-8 reach the page as U+FFFD.
std::string response_json(const FetchResponse& response);
// {"chunk": base64, "done": bool}
std::string chunk_json(const BodyChunk& chunk);

}  // namespace vl::fw::http

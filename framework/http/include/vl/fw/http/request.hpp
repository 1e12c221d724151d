#pragma once
// A page's fetch request, its checks and the errors the fetch commands answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::fw::http {

// Header lines in order, names as written; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // the bytes to send; none: no body
  // Native callers only (a page's request has none): the longest one hop may take, from its
  // connection to the end of its body; past it the request fails.
  std::optional<std::chrono::milliseconds> hop_timeout{};
};

struct FetchResponse {
  long status = 0;
  std::string url;     // the final address, after every redirect
  HeaderList headers;  // the final response's, in order
  // The body length the response announced (Content-Length); none for a body of unknown length
  // (chunked, or ended by the connection's close).
  std::optional<std::uint64_t> content_length{};
};

struct BodyChunk {
  std::string bytes;  // at most BODY_CHUNK_MAX_BYTES
  bool done = false;  // the body ended with these bytes; the request is freed
};

// The fixed texts of the fetch commands.
inline constexpr std::string_view OUT_OF_SCOPE_PREFIX = "address not allowed by the fetch scope: ";
inline constexpr std::string_view INVALID_HEADER_TEXT = "invalid request header";
inline constexpr std::string_view INVALID_METHOD_TEXT = "invalid request method";
inline constexpr std::string_view UNKNOWN_ID_TEXT = "unknown fetch request id";
inline constexpr std::string_view FAILED_PREFIX = "fetch request failed: ";

// Reasons of our own after FAILED_PREFIX.
inline constexpr std::string_view REASON_CANCELLED = "the request was cancelled";
inline constexpr std::string_view REASON_ALREADY_SENT = "the request was already sent";
inline constexpr std::string_view REASON_NOT_SENT = "the request was not sent";
inline constexpr std::string_view REASON_TOO_MANY_REDIRECTS = "too many redirects";
inline constexpr std::string_view REASON_NO_RESPONSE = "the server sent no response";
inline constexpr std::string_view REASON_HEADERS_TOO_LARGE = "the response headers are too large";
inline constexpr std::string_view REASON_TOO_MANY_REQUESTS = "too many open requests";
inline constexpr std::string_view REASON_STOPPED = "the application is closing";

struct FetchError {
  enum class Kind { OutOfScope, InvalidHeader, InvalidMethod, UnknownId, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // the address (OutOfScope) or the reason (Failed); empty otherwise

  static FetchError out_of_scope(std::string_view address) { return {Kind::OutOfScope, std::string(address)}; }
  static FetchError failed(std::string_view reason) { return {Kind::Failed, std::string(reason)}; }

  // The whole text.
  std::string text() const;
  // The error value the page gets: a JSON string. An address is the page's or a server's own
  // text and is cited (replaced where not UTF-8, cut when long); a reason is ours or libcurl's.
  std::string json() const;
};

// RFC 9110 token: one or more of the visible characters that are not delimiters.
bool is_http_token(std::string_view text) noexcept;

// The method must be a token; CONNECT, TRACE and TRACK are refused as a browser refuses them
// (TRACE would echo the jar's cookies back to the page).
bool method_allowed(std::string_view method) noexcept;

// Every name a token, no CR, LF or NUL in a name or value, and none of the names the client
// writes itself (Host, Cookie, Content-Length, Transfer-Encoding, Connection; any case).
bool headers_allowed(const HeaderList& headers) noexcept;

// Response headers a page never sees: the cookies the jar keeps for it.
bool hidden_response_header(std::string_view name) noexcept;

}  // namespace vl::fw::http

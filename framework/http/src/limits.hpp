#pragma once
#include <chrono>
#include <cstddef>

namespace vl::fw::http {

// A page reads a response body in pieces of at most this many bytes (one `fetch_read_body`).
inline constexpr std::size_t BODY_CHUNK_MAX_BYTES = 1024u * 1024u;

// Body bytes held for a request whose page does not read: once this much waits, the transfer
// pauses until the page reads. One read takes all of it, so the page never waits on a half piece.
inline constexpr std::size_t BODY_BUFFER_MAX_BYTES = BODY_CHUNK_MAX_BYTES;

// Redirects followed for one request; the next one fails the request.
inline constexpr int MAX_REDIRECTS = 10;

// Ours: body bytes of a redirect response that are read (and dropped) so that its connection
// carries the next hop; past this the hop's connection is closed instead.
inline constexpr std::size_t MAX_REDIRECT_BODY_BYTES = 64u * 1024u;

// Ours: response header bytes of one response (each line counted with its line end). libcurl
// bounds a single line; this bounds the list a page is handed.
inline constexpr std::size_t MAX_RESPONSE_HEADER_BYTES = 256u * 1024u;

// Ours: requests open at once in one process (created and not yet finished, read to the end or
// cancelled). Each may hold a connection and a full body buffer.
inline constexpr std::size_t MAX_OPEN_REQUESTS = 128;

// Ours: time to set up a connection (TCP and TLS) before the request fails.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};

}  // namespace vl::fw::http

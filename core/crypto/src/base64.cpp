/*
 * Encodes bytes to Base64, in the standard alphabet with padding or in the URL-safe alphabet
 * without, and decodes both strictly. Encoding sizes the output once and then fills it group by
 * group. Standard decoding first checks the padding with padded_body; both decoders then run
 * decode_body, which maps each character through a 256-entry reverse table built at compile time.
 * Decoding refuses an unknown character, a length that leaves one character over, output above
 * max_bytes, or nonzero unused bits. A refused decode wipes the partial output's buffer before
 * returning nothing.
 */
#include "vl/crypto/base64.hpp"

#include "vl/crypto/secret.hpp"

#include <array>

namespace vl::crypto {
namespace {

// The two alphabets differ only in their last two characters; index i of each string is the
// character for the 6-bit value i.
constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks bytes that are outside an alphabet in the reverse tables; a 6-bit value is at most 63, so
// it can never equal 0xFF.
constexpr std::uint8_t INVALID = 0xFF;

// Builds, at compile time, the map from a character's byte back to its 6-bit value; the 192 bytes
// not in the alphabet stay INVALID, so '=' is INVALID in both tables.
constexpr std::array<std::uint8_t, 256> make_reverse(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto STANDARD_REVERSE = make_reverse(STANDARD);
constexpr auto URL_SAFE_REVERSE = make_reverse(URL_SAFE);

// Appends the encoding to `out`, written in place into its exact room (a large body is encoded
// in one pass, with no growth on the way).
void encode_into(std::string& out, std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  const std::size_t whole = in.size() / 3;
  const std::size_t rest = in.size() - whole * 3;
  // The last partial group takes rest + 1 characters for its bits, or a full 4 filled with '='
  // when padded: 4 input bytes give whole 1 and rest 1, so 4 + 4 = 8 characters padded or 4 + 2 =
  // 6 unpadded.
  const std::size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  const std::size_t start = out.size();
  // Growing once to the final length lets the loop write through a raw pointer; any text already
  // in `out` before `start` is kept.
  out.resize(start + whole * 4 + tail);
  char* w = out.data() + start;
  const std::uint8_t* r = in.data();
  for (std::size_t k = 0; k < whole; ++k, r += 3, w += 4) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: 0x4D 0x61 0x6E gives
    // 0x4D616E and the characters T, W, F, u.
    std::uint32_t v = (std::uint32_t{r[0]} << 16) | (std::uint32_t{r[1]} << 8) | r[2];
    w[0] = alphabet[v >> 18];
    w[1] = alphabet[(v >> 12) & 63];
    w[2] = alphabet[(v >> 6) & 63];
    w[3] = alphabet[v & 63];
  }
  if (rest == 1) {
    // The missing bytes count as zero, so the low bits of the last character written are zero,
    // which decode_body requires when reading it back.
    std::uint32_t v = std::uint32_t{r[0]} << 16;
    w[0] = alphabet[v >> 18];
    w[1] = alphabet[(v >> 12) & 63];
    if (pad) w[2] = w[3] = '=';
  } else if (rest == 2) {
    // Example: 0x4D 0x61 gives 0x4D6100 and the characters T, W, E, followed by '=' when padded.
    std::uint32_t v = (std::uint32_t{r[0]} << 16) | (std::uint32_t{r[1]} << 8);
    w[0] = alphabet[v >> 18];
    w[1] = alphabet[(v >> 12) & 63];
    w[2] = alphabet[(v >> 6) & 63];
    if (pad) w[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  encode_into(out, in, alphabet, pad);
  return out;
}

// Decodes `body` (no padding) whose final group has `tail` characters (0, 2 or 3). The checks on
// the unused bits make the text canonical, so encoding the result gives the same text back.
template <typename Bytes>
std::optional<Bytes> decode_body(std::string_view body, const std::array<std::uint8_t, 256>& rev,
                                 std::size_t max_bytes) {
  // A final group of one character carries only 6 bits, less than a byte, so no encoding ends that
  // way.
  std::size_t tail = body.size() % 4;
  if (tail == 1) return std::nullopt;
  // Each full group yields 3 bytes and a partial group of n characters yields n - 1: "TWE" gives 0
  // * 3 + 2 = 2. The limit is checked on this size before anything is decoded.
  std::size_t out_len = body.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  if (out_len > max_bytes) return std::nullopt;
  Bytes out;
  // Reserving the exact size keeps push_back from moving the bytes, so refuse can wipe the one
  // buffer over its whole capacity.
  out.reserve(out_len);
  auto refuse = [&out]() -> std::optional<Bytes> {
    cleanse(out.data(), out.capacity());
    return std::nullopt;
  };
  std::size_t i = 0;
  for (; i + 4 <= body.size(); i += 4) {
    std::uint8_t a = rev[static_cast<unsigned char>(body[i])], b = rev[static_cast<unsigned char>(body[i + 1])],
                 c = rev[static_cast<unsigned char>(body[i + 2])], d = rev[static_cast<unsigned char>(body[i + 3])];
    if (a == INVALID || b == INVALID || c == INVALID || d == INVALID) return refuse();
    // The four 6-bit values rebuild 24 bits, which are taken apart again as three bytes from the
    // top.
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<typename Bytes::value_type>(v >> 16));
    out.push_back(static_cast<typename Bytes::value_type>(v >> 8));
    out.push_back(static_cast<typename Bytes::value_type>(v));
  }
  if (tail != 0) {
    std::uint8_t a = rev[static_cast<unsigned char>(body[i])], b = rev[static_cast<unsigned char>(body[i + 1])];
    // With only two characters, c is set to 0, so the same INVALID check covers both lengths.
    std::uint8_t c = tail == 3 ? rev[static_cast<unsigned char>(body[i + 2])] : 0;
    if (a == INVALID || b == INVALID || c == INVALID) return refuse();
    if (tail == 2) {
      if ((b & 0x0F) != 0) return refuse();  // 4 unused bits
      out.push_back(static_cast<typename Bytes::value_type>((a << 2) | (b >> 4)));
    } else {
      // In "TWF", F is 5 and 5 & 3 is 1, so it is refused; only "TWE" decodes to those two bytes.
      if ((c & 0x03) != 0) return refuse();  // 2 unused bits
      std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
      out.push_back(static_cast<typename Bytes::value_type>(v >> 16));
      out.push_back(static_cast<typename Bytes::value_type>(v >> 8));
    }
  }
  return out;
}

// The body of a padded text, or nothing when the padding is not exactly what its length needs.
std::optional<std::string_view> padded_body(std::string_view text) {
  // A padded text always comes in whole groups of four; at most two trailing '=' are taken off.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text;
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  if (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Padding must be exactly what the length of the data needs: "==" after 2 characters, "=" after 3.
  std::size_t pad = text.size() - body.size();
  // Example: "TW==" leaves "TW" with pad 2, and "TWE=" leaves "TWE" with pad 1.
  if ((body.size() % 4 == 2 && pad != 2) || (body.size() % 4 == 3 && pad != 1) || (body.size() % 4 == 0 && pad != 0)) {
    return std::nullopt;
  }
  return body;
}

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) { return encode(bytes, STANDARD, true); }

// Appends to `out` without clearing it, so several encodings can share one string.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) { encode_into(out, bytes, STANDARD, true); }

// The standard form is always padded and the URL-safe form never is.
std::string encode_base64url(std::span<const std::uint8_t> bytes) { return encode(bytes, URL_SAFE, false); }

std::string encode_base64(std::string_view bytes) {
  // The string's chars are read as raw bytes.
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), STANDARD, true);
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max_bytes) {
  const auto body = padded_body(text);
  if (!body) return std::nullopt;
  return decode_body<std::vector<std::uint8_t>>(*body, STANDARD_REVERSE, max_bytes);
}

// Applies the same checks as decode_base64; only the container that receives the bytes differs.
std::optional<std::string> decode_base64_text(std::string_view text, std::size_t max_bytes) {
  const auto body = padded_body(text);
  if (!body) return std::nullopt;
  return decode_body<std::string>(*body, STANDARD_REVERSE, max_bytes);
}

std::size_t base64_decoded_size(std::string_view text) noexcept {
  // An estimate from the length and the trailing '=' alone, with no character checked: "TWE="
  // gives 3 - 1 = 2, and a text shorter than its padding gives 0 rather than wrapping.
  const std::size_t size = text.size() / 4 * 3;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return size >= padding ? size - padding : 0;
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text, std::size_t max_bytes) {
  // There is no padded_body step: the URL-safe form is read unpadded, and any '=' is refused as an
  // INVALID character.
  return decode_body<std::vector<std::uint8_t>>(text, URL_SAFE_REVERSE, max_bytes);
}

}  // namespace vl::crypto

#pragma once
// The strict JSON reader: RFC 8259 and nothing more. No byte order mark, no comments, nothing after
// the value (a NUL byte included), no duplicate keys (compared after escapes are decoded), UTF-8
// validated, surrogate escapes paired, bounded nesting, numbers kept by the kind their text gives
// them and converted exactly. Memory is bounded by a small multiple of the text's length.
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::json {

// Arrays and objects nest at most this deep, the outermost one counted.
inline constexpr std::size_t MAX_DEPTH = 127;

// What a read asks for when the canonical digest of the value it builds will be taken (a revision's
// snapshot, a command's payload, a backed-up inventory): an object or array whose text is at least
// this long keeps it when the reader finds it already in the canonical form, so that its digest
// hashes the text as it came instead of writing it anew. Below this, writing a value and hashing
// it takes a few microseconds, while a copy kept for every small canonical object of a read (a
// page's request holds many) would cost more than it saves.
inline constexpr std::size_t CANONICAL_TEXT_MIN_BYTES = 4096;

struct ReadOptions {
  std::size_t max_depth = MAX_DEPTH;
  // Outside input is refused before any parsing when it is longer than this; 0 means no cap.
  std::size_t max_bytes = 0;
  // The text holds a secret (a passphrase, a stored key): every copy the reader makes of its
  // contents is wiped once it is no longer used. Without it, the document's memory and the buffers
  // kept between reads are wiped all the same (they wait for other documents); what it adds is the
  // working memory that goes back to the allocator: an escaped text's decoding, the scratch stack
  // (sized for the whole text first, so that it never moves as it grows) and a check's decoded
  // keys. The text itself is the caller's to wipe.
  bool wipe = false;
  // Objects and arrays at least this long keep their text when it is already canonical (see
  // canonical_text). SIZE_MAX, the default, keeps none: following the canonical form costs a large
  // read a good part of what hashing its text does, and most values read (page arguments, engine
  // answers, connector events, stored rows) are never digested. A read whose value is digested
  // asks for CANONICAL_TEXT_MIN_BYTES. A kept text is a copy in the document's own memory, and
  // wiped with it.
  std::size_t canonical_text_min_bytes = SIZE_MAX;
};

enum class ReadErrorKind { TooLarge, ByteOrderMark, Syntax, NumberOutOfRange, DuplicateKey, TooDeep };

struct ReadError {
  ReadErrorKind kind;
  std::size_t offset;   // offset, from 0, of the byte reading stopped on (the length at end of input)
  std::string message;  // never quotes the input, which may hold secrets
};

// Syntax errors and numbers out of range name the byte reading stopped on, from 0: the last byte
// of an offending token, or the offending byte inside one (the length of the text at its end).
// Duplicate keys and nesting name no byte.
std::expected<Document, ReadError> read_json(std::string_view text, const ReadOptions& options = {});

// A member of the outermost object of a text: its key (escapes decoded) and its value's text as
// it stands there.
struct MemberText {
  std::string key;
  std::string_view value;
};
struct CheckedJson {
  bool is_object = false;
  std::vector<MemberText> members;  // when it is an object, in the text's order
};

// Checks `text` as read_json reads it (every refusal the same, at the same byte) without building
// its value: a large text whose parts go on as they stand (a request whose arguments another
// reader takes) is checked at a fraction of the cost of reading it.
std::expected<CheckedJson, ReadError> check_json(std::string_view text, const ReadOptions& options = {});

// The text that `value`, an object or array of a document read_json built (or a part shared from
// one), was read from, when the reader found it already in the canonical form of writer.hpp and
// kept it: no white space, members in ascending UTF-16 order, every number and every string
// exactly as the canonical writer writes it. It is then byte for byte what canonical_json_bytes
// answers for the value. With ForbiddenKeys::Refuse, nothing when a key inside is one a page's
// object prototype would take. Nothing for any other value: scalars, empty containers, values built
// or copied, values of a read that asked for no kept texts (the default), and texts shorter than
// the read's canonical_text_min_bytes.
std::optional<std::string_view> canonical_text(const Value& value, ForbiddenKeys keys = ForbiddenKeys::Allow);

// The text of the member `key` of the object `object_text`, exactly as it stands there, for a text
// that read_json has accepted already (it is not checked again): a part of a large request passed
// on without being written anew. Nothing when the text is not an object or has no such member.
// Any other text is scanned as far as it goes and never past its end, so a caller may look for a
// member of a text that did not read; what it finds there is only as good as the text before it.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

}  // namespace vl::json

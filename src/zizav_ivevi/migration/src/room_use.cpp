// The room-use vocabulary of the older web version, built in from data/room_use_labels.txt. Its form
// is checked here when the library compiles: a changed or damaged file fails the build instead of
// silently refusing (or admitting) placements.
#include "vl/json/utf8.hpp"
#include "vl/migration/limits.hpp"
#include "vl/migration/payload.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vl::migration {
namespace {

constexpr char VOCABULARY_BYTES[] = {
#include "room_use_vocabulary.inc"
};
constexpr std::string_view VOCABULARY(VOCABULARY_BYTES, sizeof VOCABULARY_BYTES);

constexpr std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The labels in file order; only called once the file has ended in a line feed.
constexpr std::array<std::string_view, ROOM_USE_VOCABULARY_LABELS> split_labels(std::string_view text) {
  std::array<std::string_view, ROOM_USE_VOCABULARY_LABELS> labels{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::size_t end = text.find('\n', start);
    labels[i] = text.substr(start, end - start);
    start = end + 1;
  }
  return labels;
}

static_assert(VOCABULARY.size() == ROOM_USE_VOCABULARY_BYTES, "room-use vocabulary: wrong size");
static_assert(line_count(VOCABULARY) == ROOM_USE_VOCABULARY_LABELS, "room-use vocabulary: wrong number of lines");
static_assert(VOCABULARY.back() == '\n', "room-use vocabulary: the last label has no line feed");
static_assert(VOCABULARY.find('\r') == std::string_view::npos, "room-use vocabulary: carriage return");
static_assert(json::is_valid_utf8(VOCABULARY), "room-use vocabulary: not UTF-8");

constexpr auto LABELS = split_labels(VOCABULARY);

constexpr bool labels_ascending_and_non_empty() {
  for (std::size_t i = 0; i < LABELS.size(); ++i) {
    if (LABELS[i].empty()) return false;
    if (i > 0 && !(LABELS[i - 1] < LABELS[i])) return false;
  }
  return true;
}
// Lookups are binary searches: the labels must be unique and in ascending byte order.
static_assert(labels_ascending_and_non_empty(), "room-use vocabulary: labels empty, repeated or out of order");

}  // namespace

std::string_view room_use_vocabulary() noexcept { return VOCABULARY; }

bool is_room_use_label(std::string_view text) noexcept {
  return std::binary_search(LABELS.begin(), LABELS.end(), text);
}

}  // namespace vl::migration

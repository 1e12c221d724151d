#pragma once
// What the reader learns, as it reads, of whether each container's text is exactly the canonical
// writer's text of its value, and the texts it keeps when they are: a caller digests a kept text in
// place of writing the value anew, so a text kept here must be byte for byte what the writer
// writes. The writer's rules are those of written_form.hpp; white space, key order and "-0" are
// the reader's to report. Kept in step with the writer by CanonicalText.RandomTextsAndTheirCanonicalForms
// (random texts and their written forms: no false keep, no miss) and JsonFuzz.ReplayAndGenerated
// (tests/core/json/fuzz: every kept text equals the canonical form written anew).
#include "assembler.hpp"
#include "lexis.hpp"
#include "written_form.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vl::json::detail {

class CanonicalTracker {
public:
  void open(const char* at) { m_frames.push_back(Frame{at, true, false}); }

  // The innermost open container's text is not canonical.
  void not_canonical() noexcept {
    if (!m_frames.empty()) m_frames.back().canonical = false;
  }
  // Whether the innermost open container's text is canonical so far.
  bool canonical_so_far() const noexcept { return !m_frames.empty() && m_frames.back().canonical; }

  void forbidden_key() noexcept { m_frames.back().forbidden_keys = true; }

  // An escape the reader read, at p on its backslash.
  void escape(const char* p, const char* end) noexcept {
    if (canonical_so_far() && written::written_escape(p, end) < 0) not_canonical();
  }

  // A float the reader read from the number `lex` (whose text starts at `text`) as `value`.
  void floating(const char* text, const lexis::NumberLex& lex, double value) {
    if (canonical_so_far() &&
        !written::is_written_float_text(text, lex.end, lex.dot, lex.exponent, FloatForm::Canonical,
                                        [value] { return std::optional<double>(value); })) {
      not_canonical();
    }
  }

  // Closes the innermost container, whose text ends before `after`; keeps its text when it is
  // canonical and at least `keep_min` bytes long. `begin`: the start of the whole input.
  template <class Sink>
  void close(Sink& as, bool object, const char* after, const char* begin, std::size_t keep_min) {
    const Frame frame = m_frames.back();
    m_frames.pop_back();
    const bool canonical = frame.canonical && (!object || as.keys_in_canonical_order());
    if (!m_frames.empty()) {
      Frame& parent = m_frames.back();
      parent.canonical = parent.canonical && canonical;
      parent.forbidden_keys = parent.forbidden_keys || frame.forbidden_keys;
    }
    const auto size = static_cast<std::size_t>(after - frame.begin);
    if (!canonical || size < keep_min) {
      if (object) {
        as.close_object();
      } else {
        as.close_array();
      }
      return;
    }
    CanonicalText* text = object ? as.close_object_keeping_text() : as.close_array_keeping_text();
    if (text != nullptr) {
      text->size = static_cast<std::uint32_t>(size);
      text->forbidden_keys = frame.forbidden_keys;
      m_kept.push_back(Kept{text, static_cast<std::size_t>(frame.begin - begin)});
    }
  }

  // Gives each container whose text was kept its copy of that text, before the assembler finishes
  // the document: one copy of each outermost kept text, the kept texts inside it pointing into that
  // copy. Containers close inner first, so going backwards an outer one comes before everything
  // inside it.
  template <class Sink>
  void keep_texts(Sink& as, const char* begin) {
    const char* copy = nullptr;
    std::size_t from = 0;
    std::size_t to = 0;
    for (auto kept = m_kept.rbegin(); kept != m_kept.rend(); ++kept) {
      const std::size_t first = kept->offset;
      const std::size_t last = first + kept->text->size;
      if (copy == nullptr || first < from || last > to) {
        copy = as.arena().copy_text(std::string_view(begin + first, kept->text->size));
        from = first;
        to = last;
      }
      kept->text->data = copy + (first - from);
    }
  }

private:
  // What is known of the text of each open container: whether it is canonical so far, and whether
  // a key inside it is one a page's object prototype would take.
  struct Frame {
    const char* begin;
    bool canonical;
    bool forbidden_keys;
  };
  // A container whose canonical text is kept, in the order the containers closed.
  struct Kept {
    CanonicalText* text;
    std::size_t offset;  // of its text in the input
  };

  std::vector<Frame> m_frames;
  std::vector<Kept> m_kept;
};

}  // namespace vl::json::detail

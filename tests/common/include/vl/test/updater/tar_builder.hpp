#pragma once
// Tar archives written byte by byte, so a test can make any header it needs (hostile ones
// included), and gzip streams of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::fw::updater::testing {

struct TarHeader {
  enum class Format { Posix, Gnu, V7 };
  std::string name;
  std::string prefix{};  // POSIX only
  unsigned mode = 0644;
  char type = '0';
  std::string linkname{};
  Format format = Format::Posix;
  std::optional<std::uint64_t> size{};      // none: the data's length
  std::optional<std::string> size_field{};  // the raw 12 bytes of the size field
  std::optional<std::string> mode_field{};  // the raw 8 bytes of the mode field
  bool break_checksum = false;
};

class TarBuilder {
public:
  // A regular file and a folder in POSIX form.
  TarBuilder& file(std::string name, std::string_view content, unsigned mode = 0644);
  TarBuilder& folder(std::string name, unsigned mode = 0755);
  // Any header, then `data` with its zero fill.
  TarBuilder& entry(const TarHeader& header, std::string_view data = {});
  // A pax extended header ('x') or global header ('g') with these records, in order.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  // A pax header whose data is given as it is.
  TarBuilder& pax_raw(std::string_view data, char type = 'x');
  // A GNU long-name record for the next entry (its data: the name and one NUL).
  TarBuilder& gnu_long_name(std::string_view name);
  // Bytes appended as they are.
  TarBuilder& raw(std::string_view bytes);

  // The archive: the end marker (`zero_blocks` zero blocks) and zero fill up to a multiple of
  // `record` bytes.
  std::string finish(std::size_t zero_blocks = 2, std::size_t record = 10240) const;
  const std::string& body() const noexcept { return m_body; }

  // One header block as written for `header` with `data_size`.
  static std::string header_block(const TarHeader& header, std::uint64_t data_size);

private:
  std::string m_body;
};

// A single-member gzip stream of `bytes`.
std::string gzip(std::string_view bytes, int level = 6);

}  // namespace vl::fw::updater::testing

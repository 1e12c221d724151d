#pragma once
// A whole file mapped read-only, for code that must see every byte at once without copying it
// into the heap (a signature over a large file).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace vl::os {

class MappedFile {
public:
  MappedFile() noexcept = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `size` bytes of the file open for reading at `fd` (the caller took `size` from
  // fstat). A size of 0 maps nothing and gives an empty view. The mapping is private and
  // read-only; it stays valid after `fd` is closed. Another process that shortens the file
  // meanwhile makes reads past its new end fault (SIGBUS): map only files this process owns in a
  // private folder.
  static std::expected<MappedFile, std::error_code> map(int fd, std::size_t size) noexcept;

  std::span<const std::uint8_t> bytes() const noexcept { return {m_data, m_size}; }

private:
  const std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace vl::os

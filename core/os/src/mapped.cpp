/*
 * Owns a read-only private memory mapping of a file. map builds it, and the destructor and move
 * assignment unmap it. A zero size marks an object that holds no mapping, which is also what a
 * moved-from object is left as.
 */
#include "vl/os/mapped.hpp"

#include "vl/os/fd.hpp"

#include <utility>

#include <sys/mman.h>

namespace vl::os {

MappedFile::~MappedFile() {
  if (m_size != 0) ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (m_size != 0) ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

std::expected<MappedFile, std::error_code> MappedFile::map(int fd, std::size_t size) noexcept {
  MappedFile out;
  // mmap refuses a zero length, so an empty file gives the unmapped object and no call is made.
  if (size == 0) return out;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(last_error());
  // Read once from start to end: the kernel may read ahead.
  (void)::madvise(p, size, MADV_SEQUENTIAL);
  out.m_data = static_cast<const std::uint8_t*>(p);
  out.m_size = size;
  return out;
}

}  // namespace vl::os

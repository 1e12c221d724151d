#pragma once
// Sizes and counts the updater holds to. Each says where it comes from.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vl::fw::updater::limits {

// An update manifest is read whole and refused beyond 1 MiB (the updater's own rule).
inline constexpr std::size_t MANIFEST_MAX_BYTES = std::size_t{1} << 20;

// An update archive is refused beyond 2 GiB, on the wire and on disk (the updater's own rule).
inline constexpr std::uint64_t ARCHIVE_MAX_BYTES = std::uint64_t{2} << 30;

// Ours: an update server that sends nothing for this long has failed (one that accepts a
// connection and then says nothing would otherwise hold the check or the download for ever).
inline constexpr std::chrono::seconds STALL_TIMEOUT{30};
// Ours: one hop of a manifest request, from its connection to the end of its body (a server that
// trickles a byte at a time never stalls, but never ends either).
inline constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{60'000};

// A signature text: minisign allows 1,024 bytes of untrusted comment and 8,192 of trusted comment
// besides its two fixed lines; anything longer is not one of its texts.
inline constexpr std::size_t UNTRUSTED_COMMENT_MAX_BYTES = 1024;
inline constexpr std::size_t TRUSTED_COMMENT_MAX_BYTES = 8192;
inline constexpr std::size_t SIGNATURE_TEXT_MAX_BYTES = 16 * 1024;

// What an archive may unpack to (our own bounds: the application folder is a few hundred MiB, so
// these leave room to grow and stop a small archive that inflates without end): all files
// together, one file, the number of entries, a name, the folders a name passes through, and the
// data of one pax or GNU long-name record.
inline constexpr std::uint64_t EXTRACTED_MAX_BYTES = std::uint64_t{8} << 30;
inline constexpr std::uint64_t ENTRY_MAX_BYTES = std::uint64_t{4} << 30;
inline constexpr std::size_t ENTRIES_MAX = 200000;
inline constexpr std::size_t NAME_MAX_BYTES = 4095;           // PATH_MAX less its terminating NUL
inline constexpr std::size_t NAME_COMPONENT_MAX_BYTES = 255;  // NAME_MAX
inline constexpr std::size_t NAME_MAX_DEPTH = 64;
inline constexpr std::size_t EXTENDED_RECORD_MAX_BYTES = 64 * 1024;

}  // namespace vl::fw::updater::limits

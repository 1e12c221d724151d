#include "vl/fw/assets/asset_table.hpp"
#include "vl/fw/assets/limits.hpp"
#include "vl/fw/fatal.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace vl::fw {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

[[noreturn]] void out_of_memory() noexcept { fatal("out of memory while decompressing an asset"); }

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode_windowed(std::span<const std::uint8_t> compressed) {
  using assets_limits::DECODE_WINDOW;
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) out_of_memory();

  try {
    std::vector<std::uint8_t> out;
    out.reserve(compressed.size());
    std::array<std::uint8_t, DECODE_WINDOW> window;

    std::size_t fed = 0;  // bytes of `compressed` handed to the decoder so far
    const std::uint8_t* next_in = compressed.data();
    std::size_t avail_in = 0;
    for (;;) {
      if (avail_in == 0 && fed < compressed.size()) {
        next_in = compressed.data() + fed;
        avail_in = std::min(DECODE_WINDOW, compressed.size() - fed);
        fed += avail_in;
      }
      std::uint8_t* next_out = window.data();
      std::size_t avail_out = window.size();
      const BrotliDecoderResult r =
          BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), window.data(), next_out);

      switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          // A table value is one stream and nothing else; bytes after its end mean the entry
          // is not what the generator wrote.
          if (avail_in != 0 || fed != compressed.size()) return std::nullopt;
          return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          if (avail_in == 0 && fed == compressed.size()) return std::nullopt;  // truncated
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
        case BROTLI_DECODER_RESULT_ERROR:
        default: {
          // The decoder's own allocation failures are memory exhaustion, not a corrupt entry.
          const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(decoder.get());
          if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
            out_of_memory();
          return std::nullopt;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

}  // namespace vl::fw

// The connector's event reader on MESSAGE_UPSERTED frames of about 1 KiB: read from a pipe, framed,
// checked, applied to the bridge record and handed to a recording page sink, against the floor of
// reading the same bytes from a pipe and parsing each line with the strict JSON reader alone,
// alternated in each benchmark of the reader (ratio_strict_json_only);
// BM_PipeLinesStrictJsonOnly is the floor alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "event_reader.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/json/reader.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/state.hpp"

namespace {

using namespace vl::whatsapp;

constexpr std::size_t FRAMES = 2000;

// FRAMES message events, each line about 1 KiB.
const std::string& stream() {
  static const std::string bytes = [] {
    std::string out;
    for (std::size_t i = 0; i < FRAMES; ++i) {
      out += R"({"v":1,"id":"evt-)" + std::to_string(i) +
             R"(","type":"MESSAGE_UPSERTED","payload":{"id":"3EB0C4A1F2D9E8B7A6)" + std::to_string(i) +
             R"(","threadId":"491701234567@c.us","senderId":"491701234567@c.us","direction":"inbound",)"
             R"("kind":"text","body":")" +
             std::string(820, 'x') +
             R"(","sentAt":1700000000123,"delivery":"received","replyToId":null}})"
             "\n";
    }
    return out;
  }();
  return bytes;
}

// Writes the stream into a fresh pipe on a thread of its own and closes it; answers the read end.
struct Feed {
  vl::os::Fd read;
  std::thread writer;
  Feed() {
    auto pipe = vl::os::make_pipe();
    if (!pipe) std::abort();
    (void)::fcntl(pipe->write.get(), F_SETPIPE_SZ, 1 << 20);
    read = std::move(pipe->read);
    writer = std::thread([w = std::move(pipe->write)]() mutable {
      (void)vl::os::write_all(w.get(), stream());
      (void)w.close();
    });
  }
  ~Feed() { writer.join(); }
};

// Records what reaches the pages. Delivered promptly, as the main thread's queue does it: each
// payload is counted and dropped (the last one kept). Held: every payload is kept to the end, as
// while the main thread is busy and the queue fills.
class RecordingSink final : public PageSink {
public:
  explicit RecordingSink(bool hold) : m_hold(hold) {
    if (m_hold) held.reserve(FRAMES);
  }
  bool main_window_exists() override { return true; }
  std::expected<void, std::string> emit(std::string payload) override {
    ++count;
    bytes += payload.size();
    if (m_hold) {
      held.push_back(std::move(payload));
    } else {
      last = std::move(payload);
    }
    return {};
  }
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::string last;
  std::vector<std::string> held;

private:
  bool m_hold;
};

// The floor: the same pipe and reads, each line parsed by the strict reader, nothing else.
class StrictJsonOnly {
public:
  StrictJsonOnly() : m_chunk(8192) { m_line.reserve(1 << 20); }

  // The stream read through once; whether every line parsed.
  bool read() {
    Feed feed;
    std::size_t parsed = 0;
    for (;;) {
      auto got = vl::os::read_some(feed.read.get(),
                                   std::span(reinterpret_cast<std::uint8_t*>(m_chunk.data()), m_chunk.size()));
      if (!got || *got == 0) break;
      std::size_t at = 0;
      while (at < *got) {
        const void* feed_byte = std::memchr(m_chunk.data() + at, '\n', *got - at);
        const std::size_t end = feed_byte != nullptr
                                    ? static_cast<std::size_t>(static_cast<const char*>(feed_byte) - m_chunk.data())
                                    : *got;
        m_line.append(m_chunk.data() + at, end - at);
        at = end;
        if (feed_byte == nullptr) break;
        ++at;
        auto doc = vl::json::read_json(m_line);
        benchmark::DoNotOptimize(doc);
        if (doc) ++parsed;
        m_line.clear();
      }
    }
    return parsed == FRAMES;
  }

private:
  std::vector<char> m_chunk;
  std::string m_line;
};

// Range argument: 1 when the sink holds every payload.
void BM_EventReader(benchmark::State& state) {
  const bool hold = state.range(0) != 0;
  StrictJsonOnly floor;
  vl::bench::Alternation alternation(state, "strict_json_only", [&] { return floor.read(); },
                                     {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    state.PauseTiming();
    WhatsAppBridgeState bridge;
    {
      // A connector past its handshake and being stopped: every message is forwarded, and the end
      // of the output is the quiet one.
      auto& record = bridge.shared().record;
      const auto now = std::chrono::steady_clock::now();
      (void)record.start_generation(now);
      record.register_child(std::nullopt, vl::os::Fd(), now + HELLO_TIMEOUT);
      record.accept_hello();
      (void)record.mark_stopping(1);
    }
    auto sink = std::make_shared<RecordingSink>(hold);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    {
      Feed feed;
      run_event_reader(bridge, 1, std::move(feed.read), sink, now_epoch_millis);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (sink->count != FRAMES || !(bridge.shared().record.reader_outcome() == ReaderOutcome::clean_end())) {
      state.SkipWithError("the reader did not take every frame");
      break;
    }
    if (!alternation.subject_took(took)) break;
  }
  alternation.finish();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream().size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(FRAMES));
}
BENCHMARK(BM_EventReader)->ArgName("held")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeLinesStrictJsonOnly(benchmark::State& state) {
  StrictJsonOnly floor;
  for (auto _ : state) {
    if (!floor.read()) {
      state.SkipWithError("not every line parsed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream().size()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(FRAMES));
}
BENCHMARK(BM_PipeLinesStrictJsonOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

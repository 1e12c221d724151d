// A 4 MiB fetch through the page fetch core (create, send, read the body to the end in 1 MiB
// pieces), and the same through the plugin's page commands on a headless application (each call
// through the bridge and the frame, run on the runtime, its answer written as JSON with the body
// in base64, delivered through the main-thread queue and read back), against the floor of the
// same request made with libcurl directly, all over a kept-alive loopback HTTPS connection to the
// same server, alternated in each benchmark (ratio_libcurl); BM_LibcurlDirect is the floor alone.
#include "vl/bench/alternate.hpp"
#include "vl/fw/http/fetch.hpp"
#include "vl/json/reader.hpp"
#include "vl/test/fetch_app.hpp"
#include "vl/test/https_server.hpp"
#include "vl/test/test_ca.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>

namespace {

constexpr std::size_t BODY_BYTES = 4u * 1024u * 1024u;

struct Fixture {
  Fixture()
      : body(BODY_BYTES, 'b'),
        server(ca.issue(), [this](const vl::test::HttpRequest&, vl::test::Reply& reply) { reply.send(200, {}, body); }),
        url(server.origin() + "/body") {}
  vl::test::TestCa ca;
  std::string body;
  vl::test::HttpsServer server;
  std::string url;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The floor: one kept-alive libcurl handle, the body read whole into a kept buffer.
class LibcurlDirect {
public:
  LibcurlDirect() {
    Fixture& f = fixture();
    const std::string ca = f.ca.ca_pem();
    curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(m_easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(m_easy, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_out);
  }
  ~LibcurlDirect() { curl_easy_cleanup(m_easy); }
  LibcurlDirect(const LibcurlDirect&) = delete;
  LibcurlDirect& operator=(const LibcurlDirect&) = delete;

  bool once() {
    m_out.clear();
    const bool ok = curl_easy_perform(m_easy) == CURLE_OK && m_out.size() == BODY_BYTES;
    benchmark::DoNotOptimize(m_out.data());
    return ok;
  }

private:
  CURL* m_easy = curl_easy_init();
  std::string m_out;
};

void BM_LibcurlDirect(benchmark::State& state) {
  LibcurlDirect direct;
  for (auto _ : state) {
    if (!direct.once()) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BODY_BYTES));
}
BENCHMARK(BM_LibcurlDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchCore(benchmark::State& state) {
  using namespace vl::fw::http;
  Fixture& f = fixture();
  vl::fw::Runtime runtime(2);
  {
    FetchClient client(runtime, {std::make_shared<const TrustRoots>(*TrustRoots::from_pem(f.ca.ca_pem())),
                                 std::make_shared<const CookieJar>()});
    const std::vector<vl::fw::UrlScope> scopes = {vl::fw::UrlScope{{f.server.origin() + "/*"}, {}}};
    LibcurlDirect direct;
    vl::bench::Alternation alternation(state, "libcurl", [&] { return direct.once(); },
                                       {.unit = benchmark::kMillisecond});
    for (auto _ : state) {
      const bool fetched = alternation.subject([&] {
        auto rid = client.fetch("main", scopes, FetchRequest{"GET", f.url, {}, {}});
        auto head = rid ? client.send("main", *rid) : std::unexpected(rid.error());
        if (!head) return false;
        std::size_t total = 0;
        for (;;) {
          auto chunk = client.read_body("main", *rid);
          if (!chunk) return false;
          total += chunk->bytes.size();
          benchmark::DoNotOptimize(chunk->bytes.data());
          if (chunk->done) break;
        }
        return total == BODY_BYTES;
      });
      if (!fetched) break;
    }
    alternation.finish();
  }
  runtime.stop();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BODY_BYTES));
}
BENCHMARK(BM_FetchCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes a base64 text stands for.
std::size_t base64_bytes(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return text.size() / 4 * 3 - padding;
}

void BM_FetchThroughThePlugin(benchmark::State& state) {
  using namespace vl::fw::http;
  Fixture& f = fixture();
  ClientOptions options{std::make_shared<const TrustRoots>(*TrustRoots::from_pem(f.ca.ca_pem())),
                        std::make_shared<const CookieJar>()};
  const std::string request = R"({"request":{"method":"GET","url":")" + f.url + R"(","headers":[],"body":null}})";
  vl::test::with_fetch_app(f.server.origin(), std::move(options), [&](vl::fw::App& app, vl::fw::HeadlessBackend&) {
    LibcurlDirect direct;
    vl::bench::Alternation alternation(state, "libcurl", [&] { return direct.once(); },
                                       {.unit = benchmark::kMillisecond});
    for (auto _ : state) {
      const bool fetched = alternation.subject([&] {
        auto created = vl::test::page_invoke(app, "plugin:http|fetch", request);
        auto rid_doc = vl::json::read_json(created.json);
        auto rid = created.ok && rid_doc ? vl::json::get_u64((*rid_doc)["rid"]) : std::nullopt;
        if (!rid) return false;
        const std::string by_id = R"({"rid":)" + std::to_string(*rid) + "}";
        if (!vl::test::page_invoke(app, "plugin:http|fetch_send", by_id).ok) return false;
        std::size_t total = 0;
        for (;;) {
          auto piece = vl::test::page_invoke(app, "plugin:http|fetch_read_body", by_id);
          auto chunk = vl::json::read_json(piece.json);
          if (!piece.ok || !chunk) return false;
          total += base64_bytes((*chunk)["chunk"].as_string());
          if ((*chunk)["done"].as_bool()) break;
        }
        return total == BODY_BYTES;
      });
      if (!fetched) break;
    }
    alternation.finish();
  });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BODY_BYTES));
}
BENCHMARK(BM_FetchThroughThePlugin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

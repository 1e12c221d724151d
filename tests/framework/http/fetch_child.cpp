// One process of a page's fetches, for tests that need a real process: fetches each address in
// turn through the core (with a cookie jar of its own, allowed the whole origin of each address)
// and prints "<status> <X-From header> <body>" for each on its own line. A failure prints the
// error and exits 1. With --pinned the client is a native one pinned to its server (the given
// roots alone, no proxy, no redirects, https only, bare HTTP/1.1) and keeps no cookies.
//
//   vl_fetch_child [--pinned] <CA PEM file> <url>...
#include "vl/fw/http/fetch.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>

int main(int argc, char** argv) {
  using namespace vl::fw::http;
  const bool pinned = argc > 1 && std::string_view(argv[1]) == "--pinned";
  if (pinned) {
    --argc;
    ++argv;
  }
  if (argc < 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  auto roots = TrustRoots::from_pem(pem);
  if (!roots) {
    std::cout << roots.error() << "\n";
    return 2;
  }
  vl::fw::Runtime runtime(2);
  int status = 0;
  {
    ClientOptions options{std::make_shared<const TrustRoots>(std::move(*roots)), std::make_shared<const CookieJar>()};
    if (pinned) {
      options =
          ClientOptions{.roots = options.roots, .cookies = nullptr, .pinning = Pinning{true, true, true, true, true}};
    }
    FetchClient client(runtime, std::move(options));
    for (int i = 2; i < argc && status == 0; ++i) {
      std::string url = argv[i];
      std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
      auto rid = client.fetch("main", {vl::fw::UrlScope{{origin + "/*"}, {}}}, FetchRequest{"GET", url, {}, {}});
      if (!rid) {
        std::cout << rid.error().text() << "\n";
        status = 1;
        break;
      }
      auto head = client.send("main", *rid);
      if (!head) {
        std::cout << head.error().text() << "\n";
        status = 1;
        break;
      }
      std::string body;
      for (;;) {
        auto chunk = client.read_body("main", *rid);
        if (!chunk) {
          std::cout << chunk.error().text() << "\n";
          status = 1;
          break;
        }
        body += chunk->bytes;
        if (chunk->done) break;
      }
      std::string from;
      for (const auto& [name, value] : head->headers) {
        if (name == "X-From") from = value;
      }
      if (status == 0) std::cout << head->status << " " << from << " " << body << "\n";
    }
  }
  runtime.stop();
  return status;
}

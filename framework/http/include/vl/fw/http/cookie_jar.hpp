#pragma once
// The cookie jar of the page fetches: libcurl's cookie engine on a share handle, in memory only.
// No cookie file is ever named, so nothing is read from or written to disk: session cookies are
// secrets, and they end with the process. A process holds one jar for its page fetches; another
// client (the updater) holds none.
#include <curl/curl.h>

#include <array>
#include <mutex>

namespace vl::fw::http {

class CookieJar {
public:
  CookieJar();  // fatal when libcurl cannot make the share handle (out of memory)
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Attaches the jar to an easy handle and turns its cookie engine on without a file. The jar
  // must outlive the handle.
  bool attach(CURL* easy) const;

private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* m_share = nullptr;
  // libcurl locks each kind of shared data on its own; one mutex per kind keeps them apart.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};

}  // namespace vl::fw::http

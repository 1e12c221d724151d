#include "vl/fw/http/cookie_jar.hpp"

#include "vl/fw/fatal.hpp"

namespace vl::fw::http {

CookieJar::CookieJar() {
  m_share = curl_share_init();
  if (m_share == nullptr) fatal("could not create the cookie jar");
  bool ok = curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CookieJar::lock) == CURLSHE_OK &&
            curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock) == CURLSHE_OK &&
            curl_share_setopt(m_share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK;
  if (!ok) fatal("could not set up the cookie jar");
}

CookieJar::~CookieJar() {
  // Every easy handle using the jar is gone by now (the client owning them holds the jar).
  curl_share_cleanup(m_share);
}

bool CookieJar::attach(CURL* easy) const {
  // An empty cookie file name turns the engine on and reads nothing; no cookie jar file is ever set.
  return curl_easy_setopt(easy, CURLOPT_SHARE, m_share) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK;
}

void CookieJar::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CookieJar*>(self)->m_locks.at(static_cast<std::size_t>(data)).lock();
}

void CookieJar::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CookieJar*>(self)->m_locks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace vl::fw::http

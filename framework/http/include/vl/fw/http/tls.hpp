#pragma once
// TLS for the application's HTTPS clients (the page fetch plugin and the updater): the peer and
// its host name are always verified, TLS 1.2 at least, against the system's CA bundle plus the
// deployment's extra roots. The roots are handed in, never read from a file at run time.
#include <curl/curl.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace vl::fw::http {

// Root certificates trusted besides the system's bundle. Immutable once read; shared by every
// connection of a client.
class TrustRoots {
public:
  TrustRoots() = default;

  // PEM text holding only certificates ("-----BEGIN CERTIFICATE-----" blocks, text between
  // blocks allowed). An empty or blank text holds no roots; any other text must hold at least one
  // certificate, and a block of another kind (a private key, say) or a certificate that does not
  // parse is refused.
  static std::expected<TrustRoots, std::string> from_pem(std::string_view pem);

  std::size_t size() const noexcept { return m_certs.size(); }
  bool empty() const noexcept { return m_certs.empty(); }

  // Adds every root to `store`; one already there is not an error.
  void add_to(X509_STORE* store) const;

private:
  std::vector<std::shared_ptr<X509>> m_certs;
};

// Sets the TLS options of an easy handle: peer and host verification on, TLS 1.2 or later, the
// system's bundle (libcurl's default) plus `roots`, which must outlive the handle. Fails when
// libcurl refuses an option (a library built without OpenSSL).
std::expected<void, std::string> configure_tls(CURL* easy, const TrustRoots& roots);

// The same with `roots` as the only trust: no CA file or folder is named, and each connection's
// store is replaced by one that holds `roots` alone, so nothing libcurl or OpenSSL would load by
// default (the system's bundle, a file the environment names) can vouch for a server. Empty roots
// trust nothing.
std::expected<void, std::string> configure_tls_given_roots_only(CURL* easy, const TrustRoots& roots);

}  // namespace vl::fw::http

/*
 * Reads extra root certificates from PEM text into TrustRoots and attaches them, or them alone, to
 * a libcurl easy handle. Both configure functions first require peer and host-name verification
 * with TLS 1.2 or later. They then register a callback that libcurl runs for each new TLS context,
 * with a pointer to the roots, so the TrustRoots must outlive every transfer on that handle.
 * configure_tls adds the roots to the store libcurl already built. The roots-only form clears
 * libcurl's CA file and path and swaps in a fresh store that holds just the roots.
 */
#include "vl/fw/http/tls.hpp"

#include "vl/base/try.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

namespace vl::fw::http {
namespace {

bool blank(std::string_view text) noexcept {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string ssl_reason() {
  // ERR_get_error hands back the oldest queued error and the rest are cleared; with nothing
  // queued, the fixed PEM text is returned instead.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unreadable PEM";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Called by libcurl for every new TLS context, after its own CA set-up (the system bundle).
CURLcode add_roots(CURL*, void* ssl_ctx, void* data) {
  const auto* roots = static_cast<const TrustRoots*>(data);
  roots->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// The same moment, for a handle that trusts the roots alone: whatever store libcurl set up is
// dropped for a fresh one.
CURLcode only_roots(CURL*, void* ssl_ctx, void* data) {
  const auto* roots = static_cast<const TrustRoots*>(data);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  roots->add_to(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the store, frees the old one
  return CURLE_OK;
}

std::expected<void, std::string> set_option(CURLcode code) {
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  return {};
}

std::expected<void, std::string> verify_peer(CURL* easy) {
  VL_TRY(set_option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)));
  VL_TRY(set_option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)));
  return set_option(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
}

}  // namespace

std::expected<TrustRoots, std::string> TrustRoots::from_pem(std::string_view pem) {
  TrustRoots roots;
  // Empty or whitespace-only text gives a TrustRoots with no certificates, which configure_tls
  // treats as nothing to add.
  if (blank(pem)) return roots;
  // BIO_new_mem_buf takes an int length, so larger text cannot be handed over.
  if (pem.size() > INT_MAX) return std::unexpected("extra root certificates: the text is too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected("extra root certificates: out of memory");
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // PEM_read_bio fails both at the end of the text and on a broken block; only the
      // no-start-line reason counts as the end.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // The normal end: no further block in the text.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return std::unexpected("extra root certificates: a PEM block does not parse");
    }
    std::string kind = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (kind != "CERTIFICATE") {
      // A block of another kind, such as a private key, is wiped before it is freed.
      OPENSSL_clear_free(data, static_cast<std::size_t>(length));
      return std::unexpected("extra root certificates: a block of kind " + kind + " is not a certificate");
    }
    const unsigned char* p = data;
    X509* cert = d2i_X509(nullptr, &p, length);
    // d2i_X509 advances p past what it parsed, so a certificate followed by stray DER bytes is
    // refused just like one that does not parse.
    bool whole = cert != nullptr && p == data + length;
    OPENSSL_free(data);
    if (!whole) {
      X509_free(cert);
      return std::unexpected("extra root certificates: " + ssl_reason());
    }
    roots.m_certs.emplace_back(cert, X509_free);
  }
  // Text holding no PEM block at all ends the loop on its first read and lands here.
  if (roots.m_certs.empty()) return std::unexpected("extra root certificates: the text holds no certificate");
  return roots;
}

void TrustRoots::add_to(X509_STORE* store) const {
  // Failures of X509_STORE_add_cert are not checked; a root that is not added simply does not
  // count.
  for (const auto& cert : m_certs) X509_STORE_add_cert(store, cert.get());
  // A root already in the store leaves an error behind on some OpenSSL versions; it is not one.
  ERR_clear_error();
}

std::expected<void, std::string> configure_tls(CURL* easy, const TrustRoots& roots) {
  VL_TRY(verify_peer(easy));
  if (roots.empty()) return {};
  VL_TRY(set_option(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_roots)));
  // libcurl keeps only the pointer; the callbacks read the roots and never change them.
  return set_option(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustRoots*>(&roots)));
}

std::expected<void, std::string> configure_tls_given_roots_only(CURL* easy, const TrustRoots& roots) {
  VL_TRY(verify_peer(easy));
  // Clearing the CA file and path keeps libcurl from loading its default bundle before only_roots
  // replaces the store. Unlike configure_tls, empty roots are not skipped here.
  VL_TRY(set_option(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr)));
  VL_TRY(set_option(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr)));
  VL_TRY(set_option(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, only_roots)));
  return set_option(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustRoots*>(&roots)));
}

}  // namespace vl::fw::http

// The engine's TLS identity read back with OpenSSL: every fixed point of the certificate, the key's
// form, and that a client trusting this certificate alone accepts it for 127.0.0.1 and nothing
// else.
#include "tls_identity.hpp"

#include "certificate_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

using cert_check::Bio;
using cert_check::Cert;
using cert_check::PKey;
using cert_check::read_cert;
using cert_check::read_key;
using cert_check::Store;
using cert_check::StoreCtx;

// Verifies `cert` against a store holding `anchor` alone, as the engine client will, checking the
// address `ip` (and nothing when empty): the verification result.
int verify_with_only_root(X509* cert, X509* anchor, const char* ip) {
  Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), anchor);
  StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  if (ip != nullptr) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx.get()), ip);
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(EngineTlsIdentity, CertificateCarriesEveryFixedField) {
  auto identity = create_engine_tls_identity();
  ASSERT_TRUE(identity) << error_text(identity.error());
  cert_check::expect_engine_certificate(identity->certificate_pem);
}

TEST(EngineTlsIdentity, PrivateKeyIsUnencryptedPkcs8OfTheCertificateKey) {
  auto identity = create_engine_tls_identity();
  ASSERT_TRUE(identity) << error_text(identity.error());
  const std::string_view pem = identity->private_key_pem.view();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "not the PKCS#8 label";
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string_view::npos);
  EXPECT_EQ(pem.find("EC PRIVATE KEY"), std::string_view::npos) << "the traditional form, not PKCS#8";

  // It parses as PKCS#8 (PrivateKeyInfo) and is the certificate's key.
  Bio bio(BIO_new_mem_buf(identity->private_key_pem.data(), static_cast<int>(identity->private_key_pem.size())));
  PKCS8_PRIV_KEY_INFO* info = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(info, nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  PKey key = read_key(identity->private_key_pem);
  ASSERT_TRUE(key);
  Cert cert = read_cert(identity->certificate_pem);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // And not the key of another identity.
  auto other = create_engine_tls_identity();
  ASSERT_TRUE(other);
  EXPECT_NE(X509_check_private_key(read_cert(other->certificate_pem).get(), key.get()), 1);
  EXPECT_NE(identity->certificate_pem, other->certificate_pem);
}

TEST(EngineTlsIdentity, TrustedAloneItVerifiesFor127001AndNothingElse) {
  auto identity = create_engine_tls_identity();
  auto other = create_engine_tls_identity();
  ASSERT_TRUE(identity && other);
  Cert cert = read_cert(identity->certificate_pem);
  Cert stranger = read_cert(other->certificate_pem);

  EXPECT_EQ(verify_with_only_root(cert.get(), cert.get(), "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  // Other loopback spellings and names are not in it.
  EXPECT_EQ(verify_with_only_root(cert.get(), cert.get(), "::1"), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(verify_with_only_root(cert.get(), cert.get(), "127.0.0.2"), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_NE(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // Another process's identity is not trusted in its place.
  EXPECT_NE(verify_with_only_root(stranger.get(), cert.get(), "127.0.0.1"), X509_V_OK);
}

TEST(EngineTlsIdentity, ProcessIdentityIsMadeOnceForConcurrentFirstCallers) {
  std::vector<const EngineTlsIdentity*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &generate_engine_tls_identity(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(&generate_engine_tls_identity(), seen[0]);
  EXPECT_TRUE(read_cert(seen[0]->certificate_pem));
}

}  // namespace
}  // namespace vl::engine

// The engine's TLS identity read back with OpenSSL: every fixed point of the certificate, the key's
// form, and that a client trusting this certificate alone accepts it for 127.0.0.1 and nothing
// else.
#include "vl/engine/tls_identity.hpp"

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

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PKey read_key(const crypto::SecretBytes& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::time_t utc(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return timegm(&tm);
}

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
  ASSERT_TRUE(identity) << identity.error();
  ASSERT_TRUE(identity->certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  ASSERT_TRUE(identity->certificate_pem.ends_with("-----END CERTIFICATE-----\n"));
  Cert cert = read_cert(identity->certificate_pem);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_NE(ASN1_INTEGER_get(serial), 0);
  EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive

  // A fresh P-256 key, and the signature is its own.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);

  // Valid from 1975-01-01 00:00:00 UTC (UTCTime) to 4096-01-01 00:00:00 UTC (GeneralizedTime),
  // to the second.
  const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  EXPECT_EQ(not_before->type, V_ASN1_UTCTIME);
  EXPECT_EQ(not_after->type, V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(not_before->data), not_before->length), "750101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(not_after->data), not_after->length), "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_cmp_time_t(not_before, utc(1975, 1, 1)), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(not_after, utc(4096, 1, 1)), 0);

  // Exactly one subject alternative name: the IP address 127.0.0.1.
  int crit = -1;
  Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
  ASSERT_EQ(name->type, GEN_IPADD);
  ASSERT_EQ(name->d.iPAddress->length, 4);
  const unsigned char loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(name->d.iPAddress->data, loopback, 4), 0);
  const int san = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
  ASSERT_GE(san, 0);
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, san), -1) << "a second address extension";
}

TEST(EngineTlsIdentity, PrivateKeyIsUnencryptedPkcs8OfTheCertificateKey) {
  auto identity = create_engine_tls_identity();
  ASSERT_TRUE(identity) << identity.error();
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

#pragma once
// The engine certificate read back with OpenSSL, for every test that holds one: the identity made
// in this process, and the one an engine was handed by the application.
#include "vl/crypto/secret.hpp"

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
#include <string>

namespace vl::engine::cert_check {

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

inline Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

inline PKey read_key(const crypto::SecretBytes& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

inline std::time_t utc(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return timegm(&tm);
}

// Every fixed point of an engine certificate: X.509 v3, ECDSA P-256 signing itself with SHA-256,
// issuer equal to subject, a positive serial, valid from 1975-01-01 to 4096-01-01 (UTC), and the
// one subject alternative name IP 127.0.0.1.
inline void expect_engine_certificate(const std::string& pem) {
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  ASSERT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
  Cert cert = read_cert(pem);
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
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(not_before->data), static_cast<std::size_t>(not_before->length)),
            "750101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(not_after->data), static_cast<std::size_t>(not_after->length)),
            "40960101000000Z");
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

}  // namespace vl::engine::cert_check

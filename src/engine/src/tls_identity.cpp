#include "tls_identity.hpp"

#include "vl/engine/limits.hpp"
#include "vl/fw/fatal.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>

namespace vl::engine {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GeneralName = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using OctetString = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;

// The subject and issuer common name. Clients check the address entry, never this name.
constexpr const char* COMMON_NAME = "vl-engine 127.0.0.1";
// 127.0.0.1 as the four bytes of an IP address entry.
constexpr unsigned char LOOPBACK_V4[4] = {127, 0, 0, 1};
// Serial numbers are random, positive and at most 20 bytes (RFC 5280); 127 bits keep the top bit
// of the first byte clear.
constexpr int SERIAL_BITS = 127;

bool set_validity(X509* cert) {
  Time not_before(ASN1_TIME_new());
  Time not_after(ASN1_TIME_new());
  if (!not_before || !not_after) return false;
  // UTCTime for 1975, GeneralizedTime for 4096, as RFC 5280 asks of each year.
  if (ASN1_UTCTIME_set_string(not_before.get(), std::string(ENGINE_CERT_NOT_BEFORE).c_str()) != 1) return false;
  if (ASN1_GENERALIZEDTIME_set_string(not_after.get(), std::string(ENGINE_CERT_NOT_AFTER).c_str()) != 1) return false;
  return X509_set1_notBefore(cert, not_before.get()) == 1 && X509_set1_notAfter(cert, not_after.get()) == 1;
}

bool set_serial(X509* cert) {
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  if (BN_is_zero(serial.get()) && BN_set_word(serial.get(), 1) != 1) return false;
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_names(X509* cert) {
  Name name(X509_NAME_new());
  if (!name) return false;
  if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(COMMON_NAME),
                                 -1, -1, 0) != 1)
    return false;
  return X509_set_subject_name(cert, name.get()) == 1 && X509_set_issuer_name(cert, name.get()) == 1;
}

// The one subject alternative name: the IP address 127.0.0.1, which is what a client connecting
// to https://127.0.0.1 checks.
bool set_loopback_address(X509* cert) {
  Names names(GENERAL_NAMES_new());
  GeneralName entry(GENERAL_NAME_new());
  OctetString address(ASN1_OCTET_STRING_new());
  if (!names || !entry || !address) return false;
  if (ASN1_OCTET_STRING_set(address.get(), LOOPBACK_V4, sizeof LOOPBACK_V4) != 1) return false;
  GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, address.release());
  if (sk_GENERAL_NAME_push(names.get(), entry.get()) == 0) return false;
  entry.release();
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::optional<std::string> certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// The key goes through a memory BIO on OpenSSL's secure heap, which is wiped when freed, and from
// there straight into secret bytes.
std::optional<crypto::SecretBytes> private_key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return std::nullopt;
  return crypto::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)));
}

}  // namespace

std::expected<EngineTlsIdentity, EngineError> create_engine_tls_identity() {
  const auto failed = [] { return std::unexpected(EngineError::tls_identity_failed); };
  PKey key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) return failed();
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_serial(cert.get()) || !set_names(cert.get()) ||
      !set_validity(cert.get()) || X509_set_pubkey(cert.get(), key.get()) != 1 || !set_loopback_address(cert.get()))
    return failed();
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failed();
  auto cert_text = certificate_pem(cert.get());
  auto key_text = private_key_pem(key.get());
  if (!cert_text || !key_text) return failed();
  return EngineTlsIdentity{std::move(*cert_text), std::move(*key_text)};
}

const EngineTlsIdentity& generate_engine_tls_identity() {
  // A function-local static: the first caller creates it, concurrent first callers wait.
  static const EngineTlsIdentity identity = [] {
    auto made = create_engine_tls_identity();
    if (!made) fw::fatal(TLS_IDENTITY_FATAL);
    return std::move(*made);
  }();
  return identity;
}

}  // namespace vl::engine

/*
 * An in-memory certificate authority for TLS tests. The constructor makes a P-256 key and a
 * self-signed CA certificate. issue makes a fresh key and a server certificate for the given
 * subject alternative names, signs it with the CA key, and returns both as PEM. Every OpenSSL
 * failure checked here aborts the process with a message.
 */
#include "vl/test/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace vl::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test CA: %s failed\n", what);
    std::abort();
  }
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting both issuer and subject lets the "hash" and "keyid:always" values be computed from
  // their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // The version field counts from 0, so 2 makes an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16-byte serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Validity starts one hour back and ends two days ahead, leaving room for clock skew between
  // test machines and processes.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data is copied out before the BIO is freed, since the pointer refers to the BIO's own
  // buffer.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  m_key = EVP_EC_gen("P-256");
  check(m_key != nullptr, "CA key");
  m_cert = new_cert(m_key, name);
  // Setting the issuer to its own subject, and signing below with its own key, makes the CA
  // self-signed.
  X509_set_issuer_name(m_cert, X509_get_subject_name(m_cert));
  add_ext(m_cert, m_cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(m_cert, m_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(m_cert, m_cert, NID_subject_key_identifier, "hash");
  check(X509_sign(m_cert, m_key, EVP_sha256()) > 0, "CA sign");
}

TestCa::~TestCa() {
  X509_free(m_cert);
  EVP_PKEY_free(m_key);
}

std::string TestCa::ca_pem() const { return pem_of(m_cert); }

ServerIdentity TestCa::issue(const std::vector<std::string>& names) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "server key");
  X509* cert = new_cert(key, "test server");
  X509_set_issuer_name(cert, X509_get_subject_name(m_cert));
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  add_ext(cert, m_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, m_cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, m_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, m_cert, NID_subject_alt_name, san);
  add_ext(cert, m_cert, NID_subject_key_identifier, "hash");
  // This links the server certificate to the CA's subject key identifier for chain building.
  add_ext(cert, m_cert, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, m_key, EVP_sha256()) > 0, "server sign");

  ServerIdentity id;
  id.cert_pem = pem_of(cert);
  BIO* bio = BIO_new(BIO_s_mem());
  // The private key is written without encryption, so the server can load it with no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  id.key_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace vl::test

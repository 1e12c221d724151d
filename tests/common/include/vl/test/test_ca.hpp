#pragma once
// A certificate authority made at test time (P-256, in memory), and server identities it issues.
// Nothing of it is ever written to disk unless a test writes its PEM text itself.
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace vl::test {

struct ServerIdentity {
  std::string cert_pem;  // the server's certificate, issued by the CA
  std::string key_pem;   // its private key
};

class TestCa {
public:
  // A fresh CA named `name`. Aborts the test process if OpenSSL fails (a broken machine).
  explicit TestCa(const std::string& name = "Test Root CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_pem() const;
  // A server certificate for the given subject alternative names ("IP:127.0.0.1", "DNS:localhost").
  ServerIdentity issue(const std::vector<std::string>& names = {"IP:127.0.0.1", "DNS:localhost"}) const;

private:
  EVP_PKEY* m_key = nullptr;
  X509* m_cert = nullptr;
};

}  // namespace vl::test

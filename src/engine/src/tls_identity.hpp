#pragma once
// The engine's TLS identity: a self-signed certificate for 127.0.0.1 and its private key, made
// once per process. The engine serves HTTPS with it, and the engine client trusts this
// certificate alone, so no other program on the machine can pose as the engine.
#include "vl/crypto/secret.hpp"
#include "vl/engine/errors.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vl::engine {

struct EngineTlsIdentity {
  // PEM, label "CERTIFICATE": X.509 v3, ECDSA P-256 with SHA-256, issuer equal to subject, the
  // one subject alternative name IP 127.0.0.1, valid from 1975-01-01 to 4096-01-01 (UTC).
  std::string certificate_pem;
  // PEM, label "PRIVATE KEY": the unencrypted PKCS#8 form of the certificate's key.
  crypto::SecretBytes private_key_pem;
};

// What the process stops with when the identity cannot be made.
inline constexpr std::string_view TLS_IDENTITY_FATAL = "engine TLS identity generation failed";

// A fresh identity (a new key pair each call). No key material survives a failure.
std::expected<EngineTlsIdentity, EngineError> create_engine_tls_identity();

// The process's identity, created by the first call; concurrent first callers wait for that one
// creation. A failure stops the process with TLS_IDENTITY_FATAL.
const EngineTlsIdentity& generate_engine_tls_identity();

}  // namespace vl::engine

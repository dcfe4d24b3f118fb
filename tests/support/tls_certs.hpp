// Certificates for loopback TLS servers, made once per test process with OpenSSL (nothing on disk until a
// test writes the CA out).
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

struct TlsIdentity {
    std::string cert_pem;  // the server's certificate
    std::string key_pem;   // its private key
};

struct TestPki {
    std::string ca_pem;       // the test CA, to be trusted by the client under test
    TlsIdentity leaf;         // signed by the CA, for 127.0.0.1 and localhost
    TlsIdentity self_signed;  // for 127.0.0.1 and localhost, signed by itself
    TlsIdentity expired;      // signed by the CA, for 127.0.0.1 and localhost, no longer valid

    static const TestPki& get();
    // Writes the CA certificate to <dir>/ca.pem and returns that path.
    [[nodiscard]] std::filesystem::path write_ca(const std::filesystem::path& dir) const;
};

}  // namespace qv::test

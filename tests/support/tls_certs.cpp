/*
 * Generates throw-away keys and certificates in memory and turns them into PEM text. make_pki()
 * creates the CA first, because the leaf and the expired certificate are signed with its key; the
 * third server certificate signs itself. The CA's key is dropped when make_pki() returns, and only
 * its certificate is kept. TestPki::get() builds the set on first use and hands the same object to
 * later callers.
 */
#include "support/tls_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace qv::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(k != nullptr, "key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context names the subject and issuer certificates, from which values such as "hash" and
    // "keyid:always" are worked out.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // The certificate takes a copy, so the extension made above must still be freed here; -1
    // appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, named `cn`, signed by `issuer_key` (issuer null: self-signed).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial,
               long not_before, long not_after) {
    Cert cert(X509_new(), &X509_free);
    X509* x = cert.get();
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Both limits are offsets in seconds from the current time, so a negative value lies in the
    // past.
    X509_gmtime_adj(X509_getm_notBefore(x), not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : x;
    // The subject key identifier must come first: in a self-signed certificate the signer is x
    // itself, and the authority identifier is read from it. The public key must already be set,
    // since the hash is taken over it.
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string cert_pem(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

constexpr long kDay = 24 * 3600;

TestPki make_pki() {
    TestPki pki;
    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Loopback Test CA", nullptr, nullptr, true, 1, -kDay, 30 * kDay);
    pki.ca_pem = cert_pem(ca.get());

    Key leaf_key = new_key();
    Cert leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false, 2, -kDay, 30 * kDay);
    pki.leaf = {cert_pem(leaf.get()), key_pem(leaf_key.get())};

    Key self_key = new_key();
    Cert self = make_cert(self_key.get(), "localhost", nullptr, nullptr, false, 3, -kDay, 30 * kDay);
    pki.self_signed = {cert_pem(self.get()), key_pem(self_key.get())};

    Key old_key = new_key();
    // The validity runs from ten days ago to one day ago, so the dates are wrong while the CA's
    // signature still holds.
    Cert old = make_cert(old_key.get(), "localhost", ca.get(), ca_key.get(), false, 4, -10 * kDay, -kDay);
    pki.expired = {cert_pem(old.get()), key_pem(old_key.get())};
    return pki;
}

}  // namespace

const TestPki& TestPki::get() {
    // A local static is initialised once, even when several threads arrive together; if make_pki()
    // throws, the next call tries again.
    static const TestPki pki = make_pki();
    return pki;
}

std::filesystem::path TestPki::write_ca(const std::filesystem::path& dir) const {
    const auto path = dir / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << ca_pem;
    return path;
}

}  // namespace qv::test

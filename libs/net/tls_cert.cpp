/*
 * Generates a fresh P-256 key, fills in an X.509 certificate signed with that same key, and
 * returns both as PEM text, certificate first. The unique_ptr aliases free the OpenSSL objects on
 * every return path. Memory BIOs hold the PEM text until BioText copies it out.
 */
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "libs/net/http_server.h"

namespace tarvale::net {
namespace {

// The free function is a template argument, so the deleter has no state and the pointer stays as
// small as a raw one.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer and has no terminating zero, so the length is passed and
  // the copy must be made before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<std::pair<std::string, std::string>> SelfSignedCertificate() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate key");
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back tolerates a client clock that runs up to an hour slow.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarvale-devserver"), -1, -1, 0);
  // Issuer equal to subject marks the certificate as self-signed, so the name must be complete by
  // now.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!ext) return Fail("certificate extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail("sign certificate");
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return std::make_pair(BioText(cert_bio.get()), BioText(key_bio.get()));
}

}  // namespace tarvale::net

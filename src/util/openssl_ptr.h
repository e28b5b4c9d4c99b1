#pragma once
// Owning pointers to OpenSSL objects, and the reading of PEM text held in memory. Header
// only: a user links libcrypto (and libssl for the SSL types) itself.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace vigil::openssl {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A read-only memory BIO over `pem`, which must outlive it.
inline BioPtr MemoryBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The first certificate in `pem`; null when there is none.
inline X509Ptr FirstCertificate(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  X509Ptr x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return x;
}

// The first unencrypted private key in `pem`; null when there is none.
inline KeyPtr FirstPrivateKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  KeyPtr k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return k;
}

// Adds every certificate of `pem` to `store`; the number added.
inline int AddCertificates(X509_STORE* store, std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  int added = 0;
  while (bio) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    if (X509_STORE_add_cert(store, x.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the buffer reads as an error
  return added;
}

}  // namespace vigil::openssl

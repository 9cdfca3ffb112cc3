/*
 * Copies each certificate of the Windows ROOT store that OpenSSL can parse into the certificate
 * store of the given TLS context.
 */
#include "util/system_certificates.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace util {

void addSystemRootCertificates(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE system = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr || system == nullptr) return;
  for (PCCERT_CONTEXT entry = ::CertEnumCertificatesInStore(system, nullptr); entry != nullptr;
       entry = ::CertEnumCertificatesInStore(system, entry)) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy.
    const unsigned char* der = entry->pbCertEncoded;
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(store, certificate);  // a duplicate is refused harmlessly
    // The store keeps a reference of its own, so this one is released.
    X509_free(certificate);
  }
  ::CertCloseStore(system, 0);
}

}  // namespace util

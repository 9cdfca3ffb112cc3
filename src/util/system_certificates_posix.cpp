#include "util/system_certificates.h"

namespace util {

void addSystemRootCertificates(SSL_CTX*) {}  // OpenSSL's default verify paths are the system's store

}  // namespace util

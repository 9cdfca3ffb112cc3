// TURN over TLS: the relay verifies the server's certificate against the trusted store (here a
// file named by SSL_CERT_FILE, as the system tests and a station with its own CA do) and checks it
// was issued for the address it dialled. The server is a TLS listener of the test's own that
// completes handshakes and records what arrives after them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "rtc/pc/turn_relay.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
namespace ssl = boost::asio::ssl;

// A self-signed P-256 certificate for one IP address (subjectAltName), as PEM.
struct Pem {
  std::string certificate;
  std::string key;
};

Pem selfSigned(const std::string& ipAddress) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("turn test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::string san = "IP:" + ipAddress;
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  X509_sign(cert, key, EVP_sha256());

  auto toPem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
  };
  Pem pem;
  pem.certificate = toPem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  pem.key = toPem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

class TlsListener {
 public:
  TlsListener(boost::asio::io_context& io, const Pem& pem) : mContext(ssl::context::tls_server), mAcceptor(io) {
    mContext.use_certificate_chain(boost::asio::buffer(pem.certificate));
    mContext.use_private_key(boost::asio::buffer(pem.key), ssl::context::pem);
    mAcceptor.open(ip::tcp::v4());
    mAcceptor.bind({ip::make_address("127.0.0.1"), 0});
    mAcceptor.listen();
    mStream = std::make_unique<ssl::stream<ip::tcp::socket>>(io, mContext);
    mAcceptor.async_accept(mStream->next_layer(), [this](const boost::system::error_code& ec) {
      if (ec) return;
      mStream->async_handshake(ssl::stream_base::server, [this](const boost::system::error_code& error) {
        if (error) return;
        handshakes = 1;
        mStream->async_read_some(boost::asio::buffer(mBuffer), [this](const boost::system::error_code& e, size_t n) {
          if (!e) received = n;
        });
      });
    });
  }
  void close() {
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    mStream->next_layer().close(ignored);
  }
  uint16_t port() const { return mAcceptor.local_endpoint().port(); }

  int handshakes = 0;
  size_t received = 0;

 private:
  ssl::context mContext;
  ip::tcp::acceptor mAcceptor;
  std::unique_ptr<ssl::stream<ip::tcp::socket>> mStream;
  std::array<uint8_t, 2048> mBuffer{};
};

class Events : public TurnRelay::Listener {
 public:
  void onRelayAllocated(int, const ice::Endpoint&, const ice::Endpoint&) override {}
  void onRelayFailed(int, const util::Error& reason) override { failure = reason.message(); }
  void onRelayPacket(int, const ice::Endpoint&, std::span<const uint8_t>) override {}
  std::optional<std::string> failure;
};

TEST(TurnTlsTest, VerifiesTheServerCertificateAndItsAddress) {
  struct Case {
    const char* name;
    const char* certifiedAddress;  // the subjectAltName of the server's certificate
    bool trusted;                  // the certificate is in the file SSL_CERT_FILE names
    const char* failure;           // expected in the relay's failure; empty: the handshake succeeds
  };
  for (const Case& c : {Case{"trusted, for the address dialled", "127.0.0.1", true, ""},
                        Case{"not trusted", "127.0.0.1", false,
                             "tls handshake: tls: failed to verify certificate: x509: certificate signed by unknown "
                             "authority"},
                        Case{"trusted, for another address", "127.0.0.2", true,
                             "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1"}}) {
    SCOPED_TRACE(c.name);
    const Pem pem = selfSigned(c.certifiedAddress);
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("turn-tls-test-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(store) << (c.trusted ? pem.certificate : selfSigned("127.0.0.1").certificate);
    ::setenv("SSL_CERT_FILE", store.string().c_str(), 1);

    boost::asio::io_context io;
    TlsListener listener(io, pem);
    turn::TurnServer server;
    server.host = "127.0.0.1";
    server.port = listener.port();
    server.transport = turn::TurnTransport::Tls;
    server.username = "user";
    server.password = "secret";
    Events events;
    TurnRelay relay(io, 2000, server, events);
    relay.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!events.failure && listener.received == 0 && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(10ms);
    }
    if (*c.failure == '\0') {
      EXPECT_FALSE(events.failure) << *events.failure;
      EXPECT_EQ(listener.handshakes, 1);
      EXPECT_GE(listener.received, 20u);  // the Allocate request came through the TLS stream
    } else {
      ASSERT_TRUE(events.failure);
      EXPECT_NE(events.failure->find(c.failure), std::string::npos) << *events.failure;
      EXPECT_EQ(listener.received, 0u);
    }
    relay.close();
    listener.close();
    io.run_for(1s);
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(store);
  }
}

}  // namespace
}  // namespace rtc

// SignalConnection's close against a small server on 127.0.0.1, run on the test's own loop: what the
// server sees of the connection and of a validation request when the upgrade is held or refused.
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared

#include "lk/signal_connection.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "scoped_env.h"

namespace lk {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A safety net so a connection that is never closed fails the test instead of hanging it.
constexpr auto kRunLimit = 10s;
// How long the server keeps listening once the story is over, for a validation request that
// should not come (loopback answers within milliseconds).
constexpr auto kQuietWindow = 300ms;

// Accepts every connection and reads its request head. Held: no answer, then reads on until the
// client's end (EOF). Otherwise: answers 401 with a body and closes.
class UpgradeServer {
 public:
  UpgradeServer(asio::io_context& io, bool hold) : mAcceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), mHold(hold) {
    accept();
  }

  uint16_t port() const { return mAcceptor.local_endpoint().port(); }
  void stop() {
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
  }

  std::vector<std::string> requests;  // each request's first line
  int ends = 0;                       // held connections the client ended (EOF)
  std::function<void()> onRequest;    // after each request head

 private:
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    asio::streambuf head;
    std::array<char, 512> rest{};
  };

  void accept() {
    mAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto connection = std::make_shared<Connection>(std::move(socket));
      asio::async_read_until(connection->socket, connection->head, "\r\n\r\n",
                             [this, connection](boost::system::error_code readEc, size_t) {
                               if (!readEc) onHead(connection);
                             });
      accept();
    });
  }

  void onHead(const std::shared_ptr<Connection>& connection) {
    std::istream stream(&connection->head);
    std::string line;
    std::getline(stream, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    requests.push_back(line);
    if (mHold) {
      readToEnd(connection);
    } else {
      static const std::string kRefusal =
          "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\nno such room";
      asio::async_write(connection->socket, asio::buffer(kRefusal),
                        [connection](boost::system::error_code, size_t) {
                          boost::system::error_code ignored;
                          connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                          connection->socket.close(ignored);
                        });
    }
    if (onRequest) onRequest();
  }

  void readToEnd(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(asio::buffer(connection->rest),
                                       [this, connection](boost::system::error_code ec, size_t) {
                                         if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                                           ++ends;
                                           return;
                                         }
                                         if (!ec) readToEnd(connection);
                                       });
  }

  tcp::acceptor mAcceptor;
  bool mHold;
};

struct Story {
  const char* name;
  bool hold;                        // the server holds the upgrade (else refuses it)
  bool closeAtRequest;              // close() once the server has the upgrade request
  int ends;                         // held connections the server saw ended by the client
  std::vector<std::string> paths;   // the requests' paths, in order
  std::optional<std::string> verdict;  // the connect's failure; nullopt: must not matter
};

void PrintTo(const Story& story, std::ostream* out) { *out << story.name; }

class SignalConnectionClose : public testing::TestWithParam<Story> {};

TEST_P(SignalConnectionClose, WhatTheServerSees) {
  const Story& story = GetParam();
  std::vector<std::unique_ptr<ScopedEnv>> noProxy;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    noProxy.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  asio::io_context io;
  UpgradeServer server(io, story.hold);
  auto signal = SignalConnection::create(io);

  int connectDone = 0;
  std::string connectError;
  int closeDone = 0;
  asio::steady_timer quiet(io);
  auto finishSoon = [&] {
    quiet.expires_after(kQuietWindow);
    quiet.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      server.stop();
      io.stop();
    });
  };
  server.onRequest = [&] {
    if (story.closeAtRequest && closeDone == 0 && server.requests.size() == 1) {
      signal->close([&] { ++closeDone; });
      EXPECT_EQ(closeDone, 1) << "nothing to wait for while connecting";
      finishSoon();  // the server must see the end within the window, not at the connect's deadline
    }
  };
  signal->setHandlers([](ServerMessage) { ADD_FAILURE() << "no message was sent"; },
                      [](util::Error) { ADD_FAILURE() << "a connection never open is not reported closed"; });
  SignalParams params;
  params.url = "ws://127.0.0.1:" + std::to_string(server.port());
  params.token = "secret";
  signal->connect(params, 5s, [&](util::Error error) {
    ++connectDone;
    connectError = error.message();
    finishSoon();
  });
  io.run_for(kRunLimit);

  EXPECT_EQ(connectDone, 1) << "the connect completes once, with a failure";
  EXPECT_FALSE(connectError.empty());
  if (story.verdict) {
    EXPECT_EQ(connectError, *story.verdict);
  }
  EXPECT_EQ(closeDone, story.closeAtRequest ? 1 : 0);
  EXPECT_EQ(server.ends, story.ends);
  std::vector<std::string> paths;
  for (const std::string& request : server.requests) {
    const size_t from = request.find(' ') + 1;
    paths.push_back(request.substr(from, request.find('?') - from));
  }
  EXPECT_EQ(paths, story.paths);
  EXPECT_FALSE(signal->isConnected());
}

const Story kStories[] = {
    // The server never answers the upgrade: close() ends the socket at once, and no validation
    // request follows the aborted handshake.
    {"CloseDuringAHeldUpgradeEndsTheSocket", true, true, 1, {"/rtc"}, std::nullopt},
    // The contrast: a refused upgrade is explained by the validation request.
    {"ARefusedUpgradeIsValidated", false, false, 0, {"/rtc", "/rtc/validate"}, "unauthorized: no such room"},
};

INSTANTIATE_TEST_SUITE_P(Stories, SignalConnectionClose, testing::ValuesIn(kStories),
                         [](const testing::TestParamInfo<Story>& param) { return param.param.name; });

}  // namespace
}  // namespace lk

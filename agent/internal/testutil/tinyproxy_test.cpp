// The proxy arrangement itself: the destination answers only through the
// proxy unless a direct route is set, and a refusing proxy refuses. Needs
// root; skips otherwise.
#include "agent/internal/testutil/tinyproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace agent::testutil {
namespace {

// A TCP server that greets every client with "hello\n"; its socket listens
// inside `ns` on all addresses.
class Greeter {
 public:
  // A socket stays in the namespace it was created in, so only this part runs inside ns and the
  // thread can accept from outside. Port 0 lets the kernel choose, and getsockname tells which;
  // port_ stays 0 when a step fails.
  explicit Greeter(const Netns& ns) {
    InNetns(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      socklen_t len = sizeof sin;
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 ||
          ::listen(fd_, 8) != 0 ||
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        return;
      }
      port_ = ntohs(sin.sin_port);
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms limit lets the loop see stop_ soon. A negative fd_ is ignored by poll, so
        // after a failed setup the thread just idles.
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)!::write(c, "hello\n", 6);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    // The thread must be finished before the descriptor is closed, or it could poll a number
    // already given to another file.
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects to ip:port (at most 5 s), sends `request` and returns what comes
// back until the peer closes or 5 s pass; "error: <errno text>" when the
// connection fails.
std::string exchange(const std::string& ip, int port, const std::string& request) {
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
  std::string out;
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) err = errno;
  if (err == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    socklen_t len = sizeof err;
    // Writable means decided, not connected: getsockopt puts the outcome into err, 0 for success,
    // and the comma hands that value on.
    err = ::poll(&pfd, 1, 5000) == 1 ? (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), err)
                                     : ETIMEDOUT;
  }
  if (err != 0) {
    ::close(fd);
    return std::string("error: ") + std::strerror(err);
  }
  if (!request.empty()) (void)!::write(fd, request.data(), request.size());
  // 100 rounds of at most 50 ms make the 5 s; a round reads at most 512 bytes, so no more than
  // 51,200 come back.
  for (int i = 0; i < 100; ++i) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

class ProxiedNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NetnsAvailable(&why)) GTEST_SKIP() << why;
    if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    net_ = std::make_unique<ProxiedNetwork>(
        ProxiedNetwork::Options{.client = nullptr, .destination_names = {"dest.test"}});
    ASSERT_TRUE(net_->ok()) << net_->error();
    greeter_ = std::make_unique<Greeter>(net_->destination());
    ASSERT_NE(greeter_->port(), 0);
  }

  // For dest.test and port 40000 the first line is "CONNECT dest.test:40000 HTTP/1.1".
  std::string connectLine(const std::string& host) const {
    const std::string target = host + ":" + std::to_string(greeter_->port());
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  }

  // Declared before greeter_, so it is destroyed after it, when the listening socket and its
  // thread are gone.
  std::unique_ptr<ProxiedNetwork> net_;
  std::unique_ptr<Greeter> greeter_;
};

TEST_F(ProxiedNetworkTest, DestinationAnswersOnlyThroughTheProxy) {
  EXPECT_EQ(exchange(net_->destination_address(), greeter_->port(), ""), "error: No route to host");

  // The greeter's port is one the kernel picked, so it has to be named here; the default list
  // holds only 443.
  auto proxy = net_->StartProxy({greeter_->port()});
  ASSERT_TRUE(proxy->ok()) << proxy->log();
  // dest.test is written to the proxy namespace's hosts file and not to ours, so the second round
  // shows that the proxy does the lookup.
  for (const std::string& host : {net_->destination_address(), std::string("dest.test")}) {
    SCOPED_TRACE(host);
    const std::string got = exchange(net_->proxy_address(), proxy->port(), connectLine(host));
    // tinyproxy answers as HTTP/1.0 up to 1.11.1, as HTTP/1.1 from 1.11.2 on.
    const bool established = got.rfind("HTTP/1.0 200 Connection established\r\n", 0) == 0 ||
                             got.rfind("HTTP/1.1 200 Connection established\r\n", 0) == 0;
    EXPECT_TRUE(established) << got;
    // The blank line ends the proxy's own reply; what follows it came from the destination.
    EXPECT_NE(got.find("\r\n\r\nhello\n"), std::string::npos) << got;
  }
  EXPECT_EQ(proxy->ConnectRequests(), 2);

  ASSERT_TRUE(net_->SetDirectRoute(true));
  EXPECT_EQ(exchange(net_->destination_address(), greeter_->port(), ""), "hello\n");
}

TEST_F(ProxiedNetworkTest, RefusingProxyAnswersForbidden) {
  auto proxy = net_->StartProxy({});
  ASSERT_TRUE(proxy->ok()) << proxy->log();
  const std::string got =
      exchange(net_->proxy_address(), proxy->port(), connectLine(net_->destination_address()));
  EXPECT_EQ(got.rfind("HTTP/1.1 403 Access violation\r\n", 0), 0u) << got;
  // The greeter writes as soon as it accepts, so a tunnel opened by mistake would show here.
  EXPECT_EQ(got.find("hello"), std::string::npos) << got;
}

}  // namespace
}  // namespace agent::testutil

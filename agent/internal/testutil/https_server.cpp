/*
 * Runs a small TLS server on one background thread that accepts a connection, handles it to its
 * end and only then takes the next. Handling means handshake, reading one request, recording it,
 * and answering or holding as the mode says. The test's thread shares State with it: mode, status,
 * counts and requests are guarded by the mutex, while the rest is set before the thread starts.
 * Sockets do not block; each wait goes through waitFor(), which also watches the stop pipe, so the
 * destructor can end it.
 */
#include "agent/internal/testutil/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace agent::testutil {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectionLimit = std::chrono::minutes(1);

// Ends the test process, printing OpenSSL's queued errors, since a constructor that went on would
// leave a half-built server.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "HTTPSServer: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower() is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends; a string of blanks only becomes empty.
std::string trim(std::string s) {
  const auto not_blank = [](char c) { return c != ' ' && c != '\t'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_blank));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_blank).base(), s.end());
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Scripted";
  }
}

}  // namespace

std::optional<std::string> HTTPSServer::Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

struct HTTPSServer::State {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};  // the destructor writes to [1] to end every wait
  std::string address;
  int port = 0;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  Mode mode = Mode::kAnswer;
  int status = 200;
  int connections = 0;
  std::vector<Request> requests;

  // Runs after the server thread has been joined, so nothing still uses these descriptors.
  ~State() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    for (int fd : {listen_fd, stop_pipe[0], stop_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Waits until `fd` is ready for `events`; false when the server stops or
  // `deadline` passes first.
  bool waitFor(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      // Rounds up, so that 0.3 ms left is a wait of 1 ms and not a 0 that would count as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}};
      // Waits at most a second per round, which also keeps a far deadline such as
      // time_point::max() within poll's int. A round that times out or is interrupted starts over
      // with the time recomputed.
      const int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return false;
      // The stop pipe is checked first and never read, so one byte ends this wait and every later
      // one.
      if (fds[1].revents != 0) return false;
      // Any event counts, including a hang-up or error that was not asked for; the caller's next
      // I/O call then reports it.
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  // Retries an SSL call while it wants I/O. Returns the call's last result.
  template <class Op>
  int sslCall(SSL* ssl, int fd, Clock::time_point deadline, Op op) const {
    for (;;) {
      const int r = op();
      if (r > 0) return r;
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!waitFor(fd, POLLIN, deadline)) return -1;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd, POLLOUT, deadline)) return -1;
      } else {
        return r;
      }
    }
  }

  bool writeAll(SSL* ssl, int fd, const std::string& data, Clock::time_point deadline) const {
    std::size_t done = 0;
    // `done` moves only after a successful write, so a retried SSL_write gets the same pointer and
    // length.
    while (done < data.size()) {
      const int n = sslCall(ssl, fd, deadline, [&] {
        return SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      });
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one request: head up to the blank line, then Content-Length bytes.
  std::optional<Request> readRequest(SSL* ssl, int fd, Clock::time_point deadline) const {
    std::string buf;
    char chunk[4096];
    std::size_t head_end = std::string::npos;
    std::size_t body_size = 0;
    Request req;
    for (;;) {
      if (head_end == std::string::npos) {
        // Searches from the start after each read, so a blank line split between two reads is
        // still found. Once set, head_end keeps the head from being parsed again.
        head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t pos = buf.find("\r\n");
          req.request_line = buf.substr(0, pos);
          // `pos` is at the CRLF before the next header. For "GET / HTTP/1.1", CRLF, "A: b" and a
          // blank line, it starts at 14, `next` is 20, the line is the 4 bytes from 16, and the
          // loop ends as 20 is head_end. A request without headers skips the loop.
          while (pos < head_end) {
            const std::size_t next = buf.find("\r\n", pos + 2);
            const std::string line = buf.substr(pos + 2, next - pos - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
              req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            }
            pos = next;
          }
          // Without this header the body counts as empty; chunked bodies are not decoded.
          if (auto length = req.Header("Content-Length")) {
            body_size = static_cast<std::size_t>(std::strtoul(length->c_str(), nullptr, 10));
          }
        }
      }
      if (head_end != std::string::npos && buf.size() >= head_end + 4 + body_size) {
        req.body = buf.substr(head_end + 4, body_size);
        return req;
      }
      const int n = sslCall(ssl, fd, deadline,
                            [&] { return SSL_read(ssl, chunk, static_cast<int>(sizeof chunk)); });
      // The client closed, the call failed, or time or the server ran out: a partial request is
      // dropped and never recorded.
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Holds the connection until the client closes it or the server stops.
  void holdUntilClosed(SSL* ssl, int fd, Clock::time_point deadline) const {
    char chunk[1024];
    while (sslCall(ssl, fd, deadline,
                   [&] { return SSL_read(ssl, chunk, static_cast<int>(sizeof chunk)); }) > 0) {
    }
  }

  // Takes over `fd` and closes it on every path. The one deadline covers handshake, request,
  // answer and holding together.
  void handle(int fd) {
    const auto deadline = Clock::now() + kConnectionLimit;
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) fail("SSL_new");
    SSL_set_fd(ssl, fd);
    // A failed handshake leaves no request, though serve() has already counted the connection.
    if (sslCall(ssl, fd, deadline, [&] { return SSL_accept(ssl); }) == 1) {
      if (auto req = readRequest(ssl, fd, deadline)) {
        Mode m;
        int st;
        {
          std::lock_guard lock(mu);
          // Mode and status are copied under the same lock that records the request, so a change
          // made after the request is seen applies to the next one. The lock is gone before the
          // answer is written, so WaitForRequests() may return before the client has its reply.
          requests.push_back(std::move(*req));
          m = mode;
          st = status;
        }
        cv.notify_all();
        const std::string status_line =
            "HTTP/1.1 " + std::to_string(st) + " " + reasonPhrase(st) + "\r\n";
        if (m == Mode::kAnswer) {
          const std::string body = R"({"ok":false,"description":"scripted"})";
          writeAll(ssl, fd,
                   status_line + "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                   deadline);
          // Sends the TLS close notice without waiting for the client's.
          SSL_shutdown(ssl);
        } else {
          if (m == Mode::kHeadOnly) {
            // Promises 1000 bytes and sends none, so the client stays waiting for the body.
            writeAll(ssl, fd, status_line + "Content-Length: 1000\r\n\r\n", deadline);
          }
          holdUntilClosed(ssl, fd, deadline);
        }
      }
    }
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
  }
};

HTTPSServer::HTTPSServer(const CertPair& cert) : HTTPSServer(cert, "127.0.0.1", 0) {}

HTTPSServer::HTTPSServer(const CertPair& cert, const std::string& address, int port)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.ctx = SSL_CTX_new(TLS_server_method());
  if (s.ctx == nullptr) fail("SSL_CTX_new");
  BIO* cert_bio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const bool loaded = x509 != nullptr && key != nullptr &&
                      SSL_CTX_use_certificate(s.ctx, x509) == 1 &&
                      SSL_CTX_use_PrivateKey(s.ctx, key) == 1;
  // The context holds its own references by now, and freeing null does nothing, so this suits both
  // outcomes.
  X509_free(x509);
  EVP_PKEY_free(key);
  if (!loaded) fail("loading the server certificate");

  if (pipe2(s.stop_pipe, O_CLOEXEC) != 0) fail("pipe2");
  // Non-blocking, so that a client gone between poll and accept4 cannot leave the thread stuck
  // where the stop pipe is not watched.
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail("parsing the address");
  socklen_t len = sizeof addr;
  // getsockname overwrites `addr` with the bound address, which is how the port is learned when 0
  // was asked for.
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, 8) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("listening");
  }
  s.address = address;
  s.port = ntohs(addr.sin_port);
  // Started last, because serve() reads the context, descriptors and pipe without a lock.
  thread_ = std::thread([this] { serve(); });
}

HTTPSServer::~HTTPSServer() {
  const char byte = 0;
  // The byte ends the current wait, even on a held connection; the join then comes before state_
  // is destroyed.
  if (write(state_->stop_pipe[1], &byte, 1) != 1) std::perror("HTTPSServer: stopping");
  thread_.join();
}

void HTTPSServer::serve() {
  // A client that hangs up while we write must not raise SIGPIPE in the test
  // process; blocked here, it stays pending on this thread alone.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  State& s = *state_;
  // No deadline applies here: the loop runs until the stop byte or a failed poll.
  while (s.waitFor(s.listen_fd, POLLIN, Clock::time_point::max())) {
    const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(s.mu);
      ++s.connections;
    }
    s.cv.notify_all();
    // Handled on this same thread, so further clients wait in the listen backlog.
    s.handle(fd);
  }
}

std::string HTTPSServer::BaseURL() const {
  return "https://" + state_->address + ":" + std::to_string(state_->port);
}

void HTTPSServer::SetMode(Mode mode) {
  std::lock_guard lock(state_->mu);
  state_->mode = mode;
}

void HTTPSServer::SetStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->status = status;
}

int HTTPSServer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

// Returns a copy, since the server thread may append as soon as the lock is released.
std::vector<HTTPSServer::Request> HTTPSServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Returns at once if enough requests are already recorded, and false if the limit passes first.
bool HTTPSServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

}  // namespace agent::testutil

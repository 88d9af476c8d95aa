// Test-only: an HTTPS server on 127.0.0.1 with a kernel-chosen port that
// records each request and answers as scripted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/testutil/test_certs.h"

namespace agent::testutil {

class HTTPSServer {
 public:
  enum class Mode {
    kAnswer,       // the scripted status with a small JSON body, then close
    kNeverAnswer,  // read the request, then hold the connection silently
    kHeadOnly,     // the scripted status and a head promising a body that never comes
  };

  struct Request {
    std::string request_line;                                  // without CRLF
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    // The first header of that name, compared without regard to case.
    std::optional<std::string> Header(const std::string& name) const;
  };

  // Serves `cert` (issued for 127.0.0.1) on 127.0.0.1 with a kernel-chosen
  // port. One connection at a time; a held connection ends when the client
  // closes it, when the server is destroyed, or after a minute.
  explicit HTTPSServer(const CertPair& cert);
  // The same on an IPv4 `address` and `port` of choice (in the namespace of
  // the calling thread).
  HTTPSServer(const CertPair& cert, const std::string& address, int port);
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;
  // Stops the server and joins its thread.
  ~HTTPSServer();

  // "https://ADDRESS:PORT"
  std::string BaseURL() const;

  void SetMode(Mode mode);
  void SetStatus(int status);

  // TCP connections accepted so far, requests read in full so far.
  int Connections() const;
  std::vector<Request> Requests() const;
  // Blocks until at least `n` requests have been read or `limit` has passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct State;
  void serve();

  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace agent::testutil

// Test-only: the stand-in for the Telegram Bot API (tools/botapi_standin.py,
// which the demo and the service test run too) as a child process: an
// HTTPS server that records each request and answers as scripted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"

namespace agent::testutil {

class BotApiStandIn {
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
    // The target of the request line, such as "/bot<token>/sendMessage".
    std::string Path() const;
  };

  struct Where {
    std::string address = "127.0.0.1";  // IPv4
    int port = 0;                       // 0 lets the kernel choose
    const Netns* netns = nullptr;       // the test's own namespace when null
    std::string dir;                    // for its files; a folder of its own when empty
  };

  // Serves `cert` (issued for the name or address the client uses) on
  // `where`, answering 200 until told otherwise. One connection at a time;
  // a held connection ends when the client closes it, when the server is
  // destroyed, or after a minute.
  explicit BotApiStandIn(const CertPair& cert) : BotApiStandIn(cert, Where{}) {}
  BotApiStandIn(const CertPair& cert, Where where);
  BotApiStandIn(const BotApiStandIn&) = delete;
  BotApiStandIn& operator=(const BotApiStandIn&) = delete;

  // Whether it listens.
  bool ok() const { return port_ > 0; }
  // "https://ADDRESS:PORT"
  std::string BaseURL() const;
  // The server's own output, for messages.
  std::string Output() const;

  void SetMode(Mode mode);
  void SetStatus(int status);

  // TCP connections accepted so far, requests read in full so far.
  int Connections() const;
  std::vector<Request> Requests() const;
  // Waits until at least `n` requests have been read or `limit` has passed.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void writeScript() const;

  std::unique_ptr<TempDir> own_dir_;
  std::string dir_;
  std::string address_;
  int port_ = 0;
  Mode mode_ = Mode::kAnswer;
  int status_ = 200;
  std::unique_ptr<Process> proc_;
};

// The stand-in under the name api.telegram.org, port 443, with a
// certificate from a CA of its own that it installs as the only trusted
// root of programs run in a client namespace. Its files go to `dir`/botapi.
class BotApiInNetns {
 public:
  // On 127.0.0.1 inside `ns`, for programs in `ns` (its /etc/hosts points
  // the name at that address).
  BotApiInNetns(const Netns& ns, const std::string& dir);
  // On every address of `serve_in`, trusted by programs in `client`, whose
  // /etc/hosts is left as it is (as a ProxiedNetwork wrote it).
  BotApiInNetns(const Netns& serve_in, const Netns& client, const std::string& dir);

  bool ok() const { return server_->ok(); }
  std::vector<BotApiStandIn::Request> Requests() const { return server_->Requests(); }
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    return server_->WaitForRequests(n, limit);
  }

 private:
  BotApiInNetns(const Netns& serve_in, const Netns& client, const std::string& host,
                const std::string& dir);

  TestCA ca_;
  std::unique_ptr<BotApiStandIn> server_;
};

}  // namespace agent::testutil

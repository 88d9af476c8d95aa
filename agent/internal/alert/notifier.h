// Sends one plain text message to one Telegram chat through the Bot API's
// sendMessage method.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/config/config.h"
#include "agent/internal/proxy/proxy.h"

namespace agent::alert {

// The production endpoint of the Bot API, and the shared library the
// notifier loads.
inline constexpr const char* kTelegramBaseURL = "https://api.telegram.org";
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Where and with what the notifier sends. The defaults are the agent's: the
// Bot API trusted through the host's roots, over libcurl.so.4, with the
// proxy settings of the process environment. Tests name a local stand-in
// (e.g. "https://127.0.0.1:PORT"), a CA file trusted instead of the system
// roots, another library (a file name or path), or an environment of their
// own.
struct NotifierOptions {
  std::string base_url = kTelegramBaseURL;
  std::string ca_file;
  std::string library = kCurlLibrary;
  proxy::Getenv env = proxy::ProcessEnv;
};

// Holds a copy of the Telegram record and the settings of its HTTPS client;
// nothing else, no memory of earlier calls. Thread-safe: every call gets
// libcurl handles of its own. libcurl is loaded by the first call that sends
// (see curl_library.h), not before.
class Notifier {
 public:
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Makes at most one POST to <base>/bot<token>/sendMessage with the body
  // {"chat_id":...,"text":...} and waits for the response head, at most 10 s,
  // or less when `ctx` ends first. Never retries. Success when alerting is
  // disabled (nothing is sent) or the status is below 300. Errors:
  //   "telegram alerting enabled but bot_token/chat_id missing" (nothing sent)
  //   "encoding telegram payload: <cause>"
  //   "building telegram request: <cause>" (the token does not fit in a URL;
  //       found before libcurl is loaded)
  //   "sending telegram alert: <cause>" (the proxy setting cannot be used, see
  //       proxy::ProxyFor; libcurl cannot be loaded; or libcurl's
  //       reason for any failure before the Bot API's response head, a proxy
  //       that refuses the tunnel included; kTimeout at the 10 s limit,
  //       context canceled / deadline exceeded when `ctx` ends, also while a
  //       name lookup hangs)
  //   "telegram API returned status <status>"
  // No error text contains the bot token or the proxy's password.
  base::Error Notify(const base::Context& ctx, const std::string& text);

 private:
  // The settings every request is made with: it goes to `base_url`; an
  // empty `ca_file` means the host's trusted roots; `library` is the libcurl
  // to load; `timeout` is the limit of the whole exchange. The proxy is
  // decided for each request from `env` by proxy::ProxyFor, the
  // rules of the control-plane link too, with every scheme libcurl speaks
  // (http, https, socks4, socks4a, socks5, socks5h), and handed to libcurl
  // as its address and type, user and password; libcurl reads no proxy
  // setting itself.
  struct HttpsSettings {
    std::string base_url;
    std::string ca_file;
    std::chrono::milliseconds timeout;
    std::string library;
    proxy::Getenv env;
  };

  Notifier(config::Telegram cfg, HttpsSettings https);

  friend std::shared_ptr<Notifier> NewNotifier(const config::Telegram& cfg,
                                               const NotifierOptions& options);

  const config::Telegram cfg_;
  const HttpsSettings client_;
};

// A notifier for `options` (by default the production endpoint
// https://api.telegram.org, libcurl.so.4 and the host's trusted roots), with
// a limit of 10 s per request. Does no input or output.
std::shared_ptr<Notifier> NewNotifier(const config::Telegram& cfg,
                                      const NotifierOptions& options = {});

}  // namespace agent::alert

// Sends one plain text message to one Telegram chat through the Bot API's
// sendMessage method.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/config/config.h"

namespace agent::alert {

// Holds a copy of the Telegram record and the settings of its HTTPS client;
// nothing else, no memory of earlier calls. Thread-safe and lock-free: every
// call gets libcurl handles of its own.
class Notifier {
 public:
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Makes at most one POST to <base>/bot<token>/sendMessage with the body
  // {"chat_id":...,"text":...} and waits for the response head, at most 10 s,
  // or less when `ctx` ends first. Never retries. Success when alerting is
  // disabled (nothing is sent) or the status is below 300. Errors:
  //   "telegram alerting enabled but bot_token/chat_id missing" (nothing sent)
  //   "encoding telegram payload: %w"
  //   "building telegram request: %w" (the token does not fit in a URL)
  //   "sending telegram alert: %w" (libcurl's reason; kTimeout at the 10 s
  //       limit, context canceled / deadline exceeded when `ctx` ends)
  //   "telegram API returned status %d"
  // No error text contains the bot token.
  base::Error Notify(const base::Context& ctx, const std::string& text);

 private:
  // The HTTPS client: requests go to `base_url`; an empty `ca_file` means the
  // host's trusted roots. Proxy settings come from the environment.
  struct Client {
    std::string base_url;
    std::string ca_file;
    std::chrono::milliseconds timeout;
  };

  Notifier(config::Telegram cfg, Client client);

  friend std::shared_ptr<Notifier> NewNotifier(const config::Telegram& cfg);
  friend std::shared_ptr<Notifier> NewNotifierForTest(const config::Telegram& cfg,
                                                      std::string base_url, std::string ca_file);

  const config::Telegram cfg_;
  const Client client_;
};

// A notifier for the production endpoint https://api.telegram.org. Does no
// input or output.
std::shared_ptr<Notifier> NewNotifier(const config::Telegram& cfg);

// The same with another base address (e.g. "https://127.0.0.1:PORT") and a CA
// file trusted instead of the system roots.
std::shared_ptr<Notifier> NewNotifierForTest(const config::Telegram& cfg, std::string base_url,
                                             std::string ca_file);

}  // namespace agent::alert

#include "agent/internal/alert/notifier.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "agent/internal/alert/curl_library.h"
#include "agent/internal/alert/json.h"
#include "agent/internal/proxy/proxy.h"

namespace agent::alert {

namespace {

using base::Error;

constexpr const char* kProductionBaseURL = "https://api.telegram.org";
constexpr std::chrono::milliseconds kRequestTimeout{10000};

// Owners of the libcurl handles, each with the library that made it. CURL
// and CURLM are both void, so each owner names its release function.
struct URLDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* h) const { curl->url_cleanup(h); }
};
struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct MultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* h) const { curl->multi_cleanup(h); }
};
struct HeaderListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Keeps an easy handle attached to a multi handle; detaches it before either
// is cleaned up.
class Attached {
 public:
  Attached(const CurlLibrary& curl, CURLM* multi, CURL* easy)
      : curl_(curl), multi_(multi), easy_(easy) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { curl_.multi_remove_handle(multi_, easy_); }

 private:
  const CurlLibrary& curl_;
  CURLM* multi_;
  CURL* easy_;
};

// The status of the final response, once its head has been read in full.
struct ResponseHead {
  long status = 0;
  bool complete = false;
};

long parseStatusLine(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  int digits = 0;
  for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return digits == 3 ? code : 0;
}

// Header callback. At the blank line that ends a final (non-1xx) response
// head the transfer is stopped: only the status counts, and a body that is
// slow to come must not hold the call.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* head = static_cast<ResponseHead*>(userdata);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->status = parseStatusLine(line);
  } else if ((line == "\r\n" || line == "\n") && head->status >= 200) {
    head->complete = true;
    return 0;
  }
  return n;
}

std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*userdata*/) {
  return size * count;
}

// `text` with every occurrence of `secret` blotted out.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kMask = "[redacted]";
  for (auto pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
  return text;
}

// Secrets shorter than this are not blotted out of libcurl's texts: they
// would mangle them, and four bytes in a row are the least that tell.
constexpr std::size_t kShortestScrubbed = 4;

// libcurl's reason for a failed transfer. The error buffer says more than
// curl_easy_strerror (the peer address, the certificate problem), but it is
// free text, so the secrets (the token, the proxy password) are scrubbed
// from it; should a mask itself rebuild one, the fixed text of the code is
// used instead.
Error transferError(const CurlLibrary& curl, CURLcode code, const char* errbuf,
                    std::initializer_list<std::string_view> secrets) {
  std::string reason = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(code);
  for (const std::string_view secret : secrets) {
    if (secret.size() >= kShortestScrubbed) reason = scrub(std::move(reason), std::string(secret));
  }
  for (const std::string_view secret : secrets) {
    if (secret.size() >= kShortestScrubbed && reason.find(secret) != std::string::npos) {
      reason = curl.easy_strerror(code);
    }
  }
  return Error::New(std::move(reason), code == CURLE_OPERATION_TIMEDOUT
                                           ? base::ErrorKind::kTimeout
                                           : base::ErrorKind::kGeneric);
}

// host:port of an https:// base address, for the proxy decision.
std::string targetOf(std::string_view base_url) {
  if (base_url.starts_with("https://")) base_url.remove_prefix(8);
  base_url = base_url.substr(0, base_url.find_first_of("/?#"));
  const std::size_t close = base_url.rfind(']');
  const std::size_t colon = base_url.rfind(':');
  const bool has_port = colon != std::string_view::npos &&
                        (close == std::string_view::npos ? base_url.find(':') == colon
                                                         : colon > close);
  return std::string(base_url) + (has_port ? "" : ":443");
}

// How long one curl_multi_poll may sleep: libcurl shortens it to its own
// timers (the request's limit among them) and a cancellation wakes it, but
// the caller's deadline is noticed only by asking the context, so the wait
// must not run past it.
int pollTimeoutMs(const base::Context& ctx, std::chrono::milliseconds limit) {
  using std::chrono::milliseconds;
  milliseconds wait = limit;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<milliseconds>(*deadline - base::Context::Clock::now());
    wait = std::clamp(left, milliseconds{0}, wait);
  }
  return static_cast<int>(wait.count());
}

}  // namespace

Notifier::Notifier(config::Telegram cfg, Client client)
    : cfg_(std::move(cfg)), client_(std::move(client)) {}

std::shared_ptr<Notifier> NewNotifier(const config::Telegram& cfg) {
  return NewNotifierForTest(cfg, kProductionBaseURL, "");
}

std::shared_ptr<Notifier> NewNotifierForTest(const config::Telegram& cfg, std::string base_url,
                                             std::string ca_file) {
  return NewNotifierWithLibraryForTest(cfg, std::move(base_url), std::move(ca_file), kCurlLibrary);
}

std::shared_ptr<Notifier> NewNotifierWithLibraryForTest(const config::Telegram& cfg,
                                                        std::string base_url, std::string ca_file,
                                                        std::string library) {
  return std::shared_ptr<Notifier>(
      new Notifier(cfg, Notifier::Client{std::move(base_url), std::move(ca_file), kRequestTimeout,
                                         std::move(library)}));
}

Error Notifier::Notify(const base::Context& ctx, const std::string& text) {
  if (!cfg_.Enabled) return {};
  if (cfg_.BotToken.empty() || cfg_.ChatID.empty()) {
    return Error::New("telegram alerting enabled but bot_token/chat_id missing");
  }
  const std::string& token = cfg_.BotToken;
  const std::string url = client_.base_url + "/bot" + token + "/sendMessage";

  auto body = EncodeSendMessage(cfg_.ChatID, text);
  if (!body) return Error::Wrap("encoding telegram payload", body.error());

  // Building the request, before anything is loaded or read from the
  // environment. The texts are fixed and never quote the address.
  const auto building = [](const std::string& reason) {
    return Error::Wrap("building telegram request", Error::New(reason));
  };
  // Blanks in the token are sent percent-encoded; control bytes make the
  // address invalid.
  if (std::any_of(token.begin(), token.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return building("control character in the bot token");
  }

  const auto sending = [](Error cause) {
    return Error::Wrap("sending telegram alert", std::move(cause));
  };
  // The route by the agent's one set of proxy rules; libcurl is told the
  // outcome and reads no proxy setting itself.
  auto route = proxy::ProxyFor(targetOf(client_.base_url),
                               [](const char* name) { return std::getenv(name); });
  if (!route) return sending(route.error());
  const auto loaded = LoadCurlLibrary(client_.library);
  if (!loaded) return sending(loaded.error());
  const CurlLibrary& curl = **loaded;

  URLHandle parsed(curl.url(), URLDeleter{&curl});
  if (!parsed) return building("out of memory");
  // curl_url_strerror gives a fixed text that never quotes the address.
  if (const CURLUcode rc = curl.url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                        CURLU_ALLOW_SPACE | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return building(curl.url_strerror(rc));
  }
  HeaderList headers(curl.slist_append(nullptr, "Content-Type: application/json"),
                     HeaderListDeleter{&curl});
  // No "Expect: 100-continue" round trip for longer messages.
  if (headers && curl.slist_append(headers.get(), "Expect:") == nullptr) headers.reset();
  if (!headers) return building("out of memory");

  EasyHandle easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return building("cannot create a libcurl handle");
  ResponseHead head;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode set = CURLE_OK;
  const auto option = [&](CURLoption opt, auto value) {
    if (set == CURLE_OK) set = curl.easy_setopt(easy.get(), opt, value);
  };
  option(CURLOPT_CURLU, parsed.get());
  option(CURLOPT_PROTOCOLS_STR, "https");
  option(CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the transfer ends (the limit, a
  // cancellation) is left to finish on its own instead of being waited for.
  option(CURLOPT_QUICK_EXIT, 1L);
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(client_.timeout.count()));
  option(CURLOPT_POST, 1L);
  option(CURLOPT_POSTFIELDS, body->data());
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  option(CURLOPT_HTTPHEADER, headers.get());
  // Through a proxy, the head of its answer to CONNECT is not the Bot API's:
  // only the response that comes through the tunnel reaches the callback, and
  // a refused tunnel is a failed transfer.
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  option(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&head));
  option(CURLOPT_WRITEFUNCTION, &discardBody);
  option(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
  if (route->direct()) {
    option(CURLOPT_NOPROXY, "*");
  } else {
    option(CURLOPT_PROXY, route->proxy.c_str());
    option(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    option(CURLOPT_NOPROXY, "");
    if (route->has_user) {
      option(CURLOPT_PROXYUSERNAME, route->username.c_str());
      option(CURLOPT_PROXYPASSWORD, route->password.c_str());
    }
  }
  if (!client_.ca_file.empty()) {
    option(CURLOPT_CAINFO, client_.ca_file.c_str());
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (set != CURLE_OK) return building(curl.easy_strerror(set));

  MultiHandle multi(curl.multi_init(), MultiDeleter{&curl});
  if (!multi) return building("cannot create a libcurl handle");
  if (const CURLMcode rc = curl.multi_add_handle(multi.get(), easy.get()); rc != CURLM_OK) {
    return building(curl.multi_strerror(rc));
  }
  const Attached attached(curl, multi.get(), easy.get());

  // Sending. A cancellation wakes the poll at once; the callback is
  // unregistered (and any run of it finished) before the handles go.
  CURLM* const multi_ptr = multi.get();
  const base::Context::Callback wake =
      ctx.OnDone([&curl, multi_ptr] { curl.multi_wakeup(multi_ptr); });
  for (;;) {
    if (Error err = ctx.Err()) return sending(std::move(err));
    int running = 0;
    if (const CURLMcode rc = curl.multi_perform(multi_ptr, &running); rc != CURLM_OK) {
      return sending(Error::New(curl.multi_strerror(rc)));
    }
    if (running == 0) break;
    if (const CURLMcode rc =
            curl.multi_poll(multi_ptr, nullptr, 0, pollTimeoutMs(ctx, client_.timeout), nullptr);
        rc != CURLM_OK) {
      return sending(Error::New(curl.multi_strerror(rc)));
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (const CURLMsg* msg = curl.multi_info_read(multi_ptr, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) result = msg->data.result;
  }

  // The header callback stops the transfer once a final head is in, which
  // libcurl reports as a write error; the head is what counts then.
  long status = head.status;
  if (!head.complete) {
    if (result != CURLE_OK) {
      return sending(transferError(curl, result, errbuf, {token, route->password.view()}));
    }
    curl.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  }
  if (status >= 300) return Error::New("telegram API returned status " + std::to_string(status));
  return {};
}

}  // namespace agent::alert

#include "agent/internal/alert/notifier.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/internal/alert/curl_library.h"
#include "agent/internal/alert/json.h"
#include "agent/internal/base/host_port.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/proxy/proxy.h"

namespace agent::alert {

namespace {

using base::Error;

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

// `text` with every occurrence of `secret` blotted out. The result is
// written anew and `text` wiped: replacing in place could move the bytes
// and free a copy of the secret.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kMask = "[redacted]";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(secret); hit != std::string::npos;
       hit = text.find(secret, pos)) {
    out.append(text, pos, hit - pos).append(kMask);
    pos = hit + secret.size();
  }
  out.append(text, pos);
  base::WipeString(text);
  return out;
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
    if (secret.size() >= kShortestScrubbed) reason = scrub(std::move(reason), secret);
  }
  for (const std::string_view secret : secrets) {
    if (secret.size() >= kShortestScrubbed && reason.find(secret) != std::string::npos) {
      base::WipeString(reason);
      reason = curl.easy_strerror(code);
    }
  }
  return Error::New(std::move(reason), code == CURLE_OPERATION_TIMEDOUT
                                           ? base::ErrorKind::kTimeout
                                           : base::ErrorKind::kGeneric);
}

long proxyType(proxy::ProxyScheme scheme) {
  switch (scheme) {
    case proxy::ProxyScheme::kHttp:
      return CURLPROXY_HTTP;
    case proxy::ProxyScheme::kHttps:
      return CURLPROXY_HTTPS;
    case proxy::ProxyScheme::kSocks4:
      return CURLPROXY_SOCKS4;
    case proxy::ProxyScheme::kSocks4a:
      return CURLPROXY_SOCKS4A;
    case proxy::ProxyScheme::kSocks5:
      return CURLPROXY_SOCKS5;
    case proxy::ProxyScheme::kSocks5h:
      return CURLPROXY_SOCKS5_HOSTNAME;
  }
  return CURLPROXY_HTTP;
}

// host:port of an https:// base address, for the proxy decision.
std::string targetOf(std::string_view base_url) {
  if (base_url.starts_with("https://")) base_url.remove_prefix(8);
  base_url = base_url.substr(0, base_url.find_first_of("/?#"));
  return base::WithDefaultPort(base_url, "443");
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

// The libcurl handles of one sendMessage exchange and what its callbacks
// fill in. The easy handle keeps pointers into this object (the head, the
// error buffer, the address and the header list), so it stays where it was
// made. Members are destroyed in reverse order: the easy handle is detached
// from the multi handle first, then each handle is cleaned up.
struct Transfer {
  explicit Transfer(const CurlLibrary& library)
      : curl(library),
        url(nullptr, URLDeleter{&library}),
        headers(nullptr, HeaderListDeleter{&library}),
        easy(nullptr, EasyDeleter{&library}),
        multi(nullptr, MultiDeleter{&library}) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const CurlLibrary& curl;
  URLHandle url;
  HeaderList headers;
  EasyHandle easy;
  MultiHandle multi;
  std::optional<Attached> attached;
  ResponseHead head;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Sets up `t` to POST `body` (which must outlive the transfer) to `url` by
// `route`, trusting `ca_file` (the host's roots when empty), within
// `timeout`. The error is the reason the request cannot be built; its text
// is fixed and never quotes the address.
Error buildRequest(Transfer& t, const std::string& url, const std::string& body,
                   const proxy::ProxyRoute& route, const std::string& ca_file,
                   std::chrono::milliseconds timeout) {
  const CurlLibrary& curl = t.curl;
  // libcurl copies the strings it is given.
  const std::string proxy_uri = route.direct() ? std::string() : route.ProxyURI(true);
  t.url.reset(curl.url());
  if (!t.url) return Error::New("out of memory");
  // curl_url_strerror gives a fixed text that never quotes the address.
  if (const CURLUcode rc = curl.url_set(t.url.get(), CURLUPART_URL, url.c_str(),
                                        CURLU_ALLOW_SPACE | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return Error::New(curl.url_strerror(rc));
  }
  t.headers.reset(curl.slist_append(nullptr, "Content-Type: application/json"));
  // No "Expect: 100-continue" round trip for longer messages.
  if (t.headers && curl.slist_append(t.headers.get(), "Expect:") == nullptr) t.headers.reset();
  if (!t.headers) return Error::New("out of memory");

  t.easy.reset(curl.easy_init());
  if (!t.easy) return Error::New("cannot create a libcurl handle");
  CURLcode set = CURLE_OK;
  const auto option = [&](CURLoption opt, auto value) {
    if (set == CURLE_OK) set = curl.easy_setopt(t.easy.get(), opt, value);
  };
  option(CURLOPT_CURLU, t.url.get());
  option(CURLOPT_PROTOCOLS_STR, "https");
  option(CURLOPT_NOSIGNAL, 1L);
  // A name lookup still running when the transfer ends (the limit, a
  // cancellation) is left to finish on its own instead of being waited for.
  option(CURLOPT_QUICK_EXIT, 1L);
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  option(CURLOPT_POST, 1L);
  option(CURLOPT_POSTFIELDS, body.data());
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  option(CURLOPT_HTTPHEADER, t.headers.get());
  // Through a proxy, the head of its answer to CONNECT is not the Bot API's:
  // only the response that comes through the tunnel reaches the callback, and
  // a refused tunnel is a failed transfer.
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  option(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&t.head));
  option(CURLOPT_WRITEFUNCTION, &discardBody);
  option(CURLOPT_ERRORBUFFER, static_cast<char*>(t.errbuf));
  if (route.direct()) {
    option(CURLOPT_NOPROXY, "*");
  } else {
    // The scheme both in the address and as the type, the credentials by
    // their own options: libcurl reads no user from the address.
    option(CURLOPT_PROXY, proxy_uri.c_str());
    option(CURLOPT_PROXYTYPE, proxyType(route.scheme));
    option(CURLOPT_NOPROXY, "");
    if (route.has_user) {
      option(CURLOPT_PROXYUSERNAME, route.username.c_str());
      option(CURLOPT_PROXYPASSWORD, route.password.c_str());
    }
  }
  if (!ca_file.empty()) {
    option(CURLOPT_CAINFO, ca_file.c_str());
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (set != CURLE_OK) return Error::New(curl.easy_strerror(set));

  t.multi.reset(curl.multi_init());
  if (!t.multi) return Error::New("cannot create a libcurl handle");
  if (const CURLMcode rc = curl.multi_add_handle(t.multi.get(), t.easy.get()); rc != CURLM_OK) {
    return Error::New(curl.multi_strerror(rc));
  }
  t.attached.emplace(curl, t.multi.get(), t.easy.get());
  return {};
}

// Runs the built transfer `t` until it is over and returns libcurl's result
// for it. The error is why it could not run to its end: `ctx` ended (a
// cancellation wakes the poll at once), or the multi interface failed.
base::Result<CURLcode> runTransfer(const base::Context& ctx, Transfer& t,
                                   std::chrono::milliseconds limit) {
  const CurlLibrary& curl = t.curl;
  CURLM* const multi = t.multi.get();
  // Unregistered (and any run of it finished) before the handles go.
  const base::Context::Callback wake = ctx.OnDone([&curl, multi] { curl.multi_wakeup(multi); });
  for (;;) {
    if (Error err = ctx.Err(); !err.ok()) return err;
    int running = 0;
    if (const CURLMcode rc = curl.multi_perform(multi, &running); rc != CURLM_OK) {
      return Error::New(curl.multi_strerror(rc));
    }
    if (running == 0) break;
    if (const CURLMcode rc = curl.multi_poll(multi, nullptr, 0, pollTimeoutMs(ctx, limit), nullptr);
        rc != CURLM_OK) {
      return Error::New(curl.multi_strerror(rc));
    }
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (const CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy.get()) result = msg->data.result;
  }
  return result;
}

}  // namespace

Notifier::Notifier(config::Telegram cfg, HttpsSettings https)
    : cfg_(std::move(cfg)), client_(std::move(https)) {}

std::shared_ptr<Notifier> NewNotifier(const config::Telegram& cfg, const NotifierOptions& options) {
  return std::shared_ptr<Notifier>(
      new Notifier(cfg, Notifier::HttpsSettings{options.base_url, options.ca_file, kRequestTimeout,
                                                options.library, options.env}));
}

Error Notifier::Notify(const base::Context& ctx, const std::string& text) {
  if (!cfg_.Enabled) return {};
  if (cfg_.BotToken.empty() || cfg_.ChatID.empty()) {
    return Error::New("telegram alerting enabled but bot_token/chat_id missing");
  }
  const std::string& token = cfg_.BotToken;
  // The address holds the token; libcurl keeps copies of its own.
  std::string url;
  const base::WipeOnExit wipe_url(url);
  url.reserve(client_.base_url.size() + 4 + token.size() + 12);
  url.append(client_.base_url).append("/bot").append(token).append("/sendMessage");

  auto body = EncodeSendMessage(cfg_.ChatID, text);
  if (!body.ok()) return Error::Wrap("encoding telegram payload", body.error());

  // Building the request, before anything is loaded or read from the
  // environment. The texts are fixed and never quote the address.
  const auto building = [](Error cause) {
    return Error::Wrap("building telegram request", std::move(cause));
  };
  // Blanks in the token are sent percent-encoded; control bytes make the
  // address invalid.
  if (std::any_of(token.begin(), token.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return building(Error::New("control character in the bot token"));
  }

  const auto sending = [](Error cause) {
    return Error::Wrap("sending telegram alert", std::move(cause));
  };
  // The route by the agent's one set of proxy rules; libcurl is told the
  // outcome and reads no proxy setting itself.
  auto route = proxy::ProxyFor(targetOf(client_.base_url), client_.env, proxy::Connection::kAlerts);
  if (!route.ok()) return sending(route.error());
  const auto loaded = LoadCurlLibrary(client_.library);
  if (!loaded.ok()) return sending(loaded.error());
  const CurlLibrary& curl = **loaded;

  Transfer transfer(curl);
  if (Error err = buildRequest(transfer, url, *body, *route, client_.ca_file, client_.timeout);
      !err.ok()) {
    return building(std::move(err));
  }
  const auto result = runTransfer(ctx, transfer, client_.timeout);
  if (!result.ok()) return sending(result.error());

  // The header callback stops the transfer once a final head is in, which
  // libcurl reports as a write error; the head is what counts then.
  long status = transfer.head.status;
  if (!transfer.head.complete) {
    if (*result != CURLE_OK) {
      return sending(
          transferError(curl, *result, transfer.errbuf, {token, route->password.view()}));
    }
    curl.easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  }
  if (status >= 300) return Error::New("telegram API returned status " + std::to_string(status));
  return {};
}

}  // namespace agent::alert

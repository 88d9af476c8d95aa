#include "agent/internal/alert/notifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/testutil/bot_api_standin.h"
#include "agent/internal/testutil/freed_memory.h"
#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"
#include "agent/internal/testutil/test_certs.h"
#include "agent/internal/testutil/tinyproxy.h"
#include "agent/internal/testutil/wait.h"

namespace agent::alert {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using testutil::BotApiStandIn;

constexpr const char* kToken = "123456789:AAHsecretTOKENvalue_x-Y";

// Set in a child that runs one test again inside a namespace (see
// rerunInNetns below), with the proxy settings the test gives it.
constexpr const char* kChild = "VANDREL_ALERT_TEST_CHILD";
bool isChild() { return std::getenv(kChild) != nullptr; }

// Requests of these tests go to 127.0.0.1 only, never through a proxy that
// the environment may name; a child keeps the settings it was given.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!isChild()) setenv("no_proxy", "*", 1);
  }
};
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

config::Telegram enabled(std::string token = kToken, std::string chat_id = "-100123") {
  return config::Telegram{true, std::move(token), std::move(chat_id)};
}

void expectNoToken(const base::Error& err, const std::string& token) {
  if (!token.empty()) {
    EXPECT_EQ(err.Message().find(token), std::string::npos) << err.Message();
  }
}

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest()
      : leaf_(ca_.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"})),
        server_(leaf_),
        ca_file_(dir_.Write("ca.pem", ca_.cert_pem())) {}

  // The local stand-in, trusted through the test CA.
  NotifierOptions options(std::string library = kCurlLibrary) const {
    return {.base_url = server_.BaseURL(), .ca_file = ca_file_, .library = std::move(library)};
  }

  std::shared_ptr<Notifier> notifier(const config::Telegram& cfg) const {
    return NewNotifier(cfg, options());
  }

  testutil::TestCA ca_;
  testutil::CertPair leaf_;
  BotApiStandIn server_;
  testutil::TempDir dir_;
  std::string ca_file_;
};

TEST_F(NotifierTest, PostsTheMessageAsJSONToSendMessage) {
  const struct {
    const char* name;
    std::string chat_id;
    std::string text;
    std::string body;
  } kCases[] = {
      {"plain", "-100123", "device 10.0.0.1 is DOWN",
       R"({"chat_id":"-100123","text":"device 10.0.0.1 is DOWN"})"},
      {"awkward text", "42", "say \"hi\"\\\n\r\t\x01<a>&\u2028\x7f\xFF Gr\u00fc\u00dfe",
       "{\"chat_id\":\"42\",\"text\":\"say \\\"hi\\\"\\\\\\n\\r\\t\\u0001\\u003ca\\u003e\\u0026"
       "\\u2028\x7f\xEF\xBF\xBD Gr\u00fc\u00dfe\"}"},
      {"empty text", "@alerts", "", R"({"chat_id":"@alerts","text":""})"},
  };
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err =
        notifier(enabled(kToken, c.chat_id))->Notify(base::Context::Background(), c.text);
    ASSERT_TRUE(err.ok()) << err.Message();
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), ++sent);
    const auto& req = requests.back();
    EXPECT_EQ(req.request_line, std::string("POST /bot") + kToken + "/sendMessage HTTP/1.1");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(req.Header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(NotifierTest, StatusBelow300IsSuccessAndAnyOtherIsAnError) {
  const struct {
    int status;
    const char* want;  // empty for success
  } kCases[] = {
      {200, ""},
      {299, ""},
      {300, "telegram API returned status 300"},
      {400, "telegram API returned status 400"},
      {401, "telegram API returned status 401"},
      {429, "telegram API returned status 429"},
      {500, "telegram API returned status 500"},
  };
  auto n = notifier(enabled());
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    server_.SetStatus(c.status);
    const base::Error err = n->Notify(base::Context::Background(), "state change");
    EXPECT_EQ(err.Message(), c.want);
    expectNoToken(err, kToken);
    EXPECT_EQ(server_.Requests().size(), ++sent) << "exactly one request, never a retry";
  }
}

TEST_F(NotifierTest, OnlyTheResponseHeadIsAwaited) {
  // The head promises a body that never comes; the status alone decides.
  server_.SetMode(BotApiStandIn::Mode::kHeadOnly);
  const struct {
    int status;
    const char* want;
  } kCases[] = {{200, ""}, {503, "telegram API returned status 503"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    server_.SetStatus(c.status);
    const auto start = Clock::now();
    const base::Error err = notifier(enabled())->Notify(base::Context::Background(), "x");
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_LT(Clock::now() - start, seconds(5));
  }
}

TEST_F(NotifierTest, NothingIsSentWhenDisabledOrIncomplete) {
  const struct {
    const char* name;
    config::Telegram cfg;
    const char* want;
  } kCases[] = {
      {"disabled and empty", {false, "", ""}, ""},
      {"disabled with token and chat", {false, kToken, "-100123"}, ""},
      {"empty chat id",
       {true, kToken, ""},
       "telegram alerting enabled but bot_token/chat_id missing"},
      {"empty token",
       {true, "", "-100123"},
       "telegram alerting enabled but bot_token/chat_id missing"},
      {"both empty", {true, "", ""}, "telegram alerting enabled but bot_token/chat_id missing"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = notifier(c.cfg)->Notify(base::Context::Background(), "hello");
    EXPECT_EQ(err.Message(), c.want);
    expectNoToken(err, c.cfg.BotToken);
  }
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(NotifierTest, ABlankTokenIsSentAndTheEndpointDecides) {
  const struct {
    const char* name;
    std::string token;
    std::string path;
  } kCases[] = {
      {"blanks", "   ", "/bot%20%20%20/sendMessage"},
      {"inner space", "123456789:AAH secret", "/bot123456789:AAH%20secret/sendMessage"},
  };
  server_.SetStatus(401);
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = notifier(enabled(c.token))->Notify(base::Context::Background(), "x");
    EXPECT_EQ(err.Message(), "telegram API returned status 401");
    expectNoToken(err, c.token);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().request_line, "POST " + c.path + " HTTP/1.1");
  }
}

TEST_F(NotifierTest, ATokenThatBreaksTheAddressFailsBeforeSending) {
  const struct {
    const char* name;
    std::string token;
  } kCases[] = {
      {"newline", "123456789:AAH\nsecret"},
      {"DEL", "123456789:AAH\x7fsecret"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request is built before libcurl is loaded: without it, the same.
    for (const std::string library : {"libcurl.so.4", "libvandrel-no-such-curl.so.4"}) {
      SCOPED_TRACE(library);
      const auto n = NewNotifier(enabled(c.token), options(library));
      const base::Error err = n->Notify(base::Context::Background(), "x");
      EXPECT_EQ(err.Message().rfind("building telegram request: ", 0), 0u) << err.Message();
      expectNoToken(err, c.token);
    }
  }
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(NotifierTest, AnUntrustedCertificateIsRefused) {
  testutil::TestCA other("another CA");
  testutil::TempDir dir;
  const auto n = NewNotifier(enabled(), {.base_url = server_.BaseURL(),
                                         .ca_file = dir.Write("other.pem", other.cert_pem()),
                                         .library = kCurlLibrary});
  const base::Error err = n->Notify(base::Context::Background(), "x");
  EXPECT_EQ(err.Message(),
            "sending telegram alert: SSL certificate problem: unable to get local issuer "
            "certificate");
  expectNoToken(err, kToken);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(NotifierTest, ALibraryThatCannotBeLoadedFailsThatAlertOnly) {
  const struct {
    const char* name;
    std::string library;
    std::string prefix;
    std::string inside;
  } kCases[] = {
      {"missing", "libvandrel-no-such-curl.so.4",
       "sending telegram alert: loading libvandrel-no-such-curl.so.4: ",
       "libvandrel-no-such-curl.so.4: cannot open shared object file"},
      {"not libcurl", "libc.so.6",
       "sending telegram alert: loading libc.so.6: ", "undefined symbol: curl_global_init"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto n = NewNotifier(enabled(), options(c.library));
    const base::Error err = n->Notify(base::Context::Background(), "x");
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.inside), std::string::npos) << err.Message();
    expectNoToken(err, kToken);
  }
  EXPECT_EQ(server_.Connections(), 0);
  // The next alert, with the library there, goes out.
  const base::Error err = notifier(enabled())->Notify(base::Context::Background(), "x");
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(NotifierTransportTest, ARefusedConnectionReportsCurlsReason) {
  // A bound socket that does not listen: connections to it are refused, and
  // holding it keeps the port from being reused meanwhile.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  const std::string port = std::to_string(ntohs(addr.sin_port));
  NotifierOptions options;
  options.base_url = "https://127.0.0.1:" + port;
  const base::Error err =
      bound ? NewNotifier(enabled(), options)->Notify(base::Context::Background(), "x")
            : base::Error::New("bind failed");
  close(fd);
  ASSERT_TRUE(bound);
  EXPECT_EQ(
      err.Message().rfind(
          "sending telegram alert: Failed to connect to 127.0.0.1 port " + port + " after ", 0),
      0u)
      << err.Message();
  // libcurl's own words for the reason: "Couldn't connect to server" up to
  // libcurl 7, "Could not connect to server" from libcurl 8 on.
  const bool curls_reason = err.Message().find("Couldn't connect to server") != std::string::npos ||
                            err.Message().find("Could not connect to server") != std::string::npos;
  EXPECT_TRUE(curls_reason) << err.Message();
  EXPECT_FALSE(err.Is(base::ErrorKind::kTimeout));
  expectNoToken(err, kToken);
}

// However the caller's context ends, the sending ends with the context's
// error, well before the 10 s limit: cancelled beforehand (nothing is sent),
// cancelled while the request waits for its answer, or at its deadline.
TEST_F(NotifierTest, TheCallersContextEndsTheSending) {
  server_.SetMode(BotApiStandIn::Mode::kNeverAnswer);
  enum class End { kCancelledBefore, kCancelledDuring, kDeadline };
  const struct {
    const char* name;
    End end;
    std::string message;
    base::ErrorKind kind;
    std::optional<std::size_t> requests;  // made by this case, when known
    std::chrono::nanoseconds within;      // from the end of the context to the return
  } kCases[] = {
      {"cancelled before the call", End::kCancelledBefore,
       "sending telegram alert: context canceled", base::ErrorKind::kCanceled, 0, seconds(3)},
      {"cancelled while the request waits", End::kCancelledDuring,
       "sending telegram alert: context canceled", base::ErrorKind::kCanceled, 1, seconds(3)},
      {"deadline", End::kDeadline, "sending telegram alert: context deadline exceeded",
       base::ErrorKind::kDeadlineExceeded, std::nullopt, seconds(7)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int connections_before = server_.Connections();
    const std::size_t requests_before = server_.Requests().size();
    auto [parent, cancel] = base::WithCancel(base::Context::Background());
    const base::ScopedContext ctx(
        parent, c.end == End::kDeadline ? milliseconds(300) : std::chrono::hours(1));
    std::atomic<Clock::rep> ended_at{Clock::now().time_since_epoch().count()};
    if (c.end == End::kCancelledBefore) cancel();
    std::thread canceller;
    if (c.end == End::kCancelledDuring) {
      canceller = std::thread([&, cancel = cancel] {
        // Cancel once the request has waited a while: by then libcurl's own
        // connect-phase timers are behind it and only the cancellation can
        // end its wait early.
        server_.WaitForRequests(requests_before + 1, milliseconds(5000));
        std::this_thread::sleep_for(milliseconds(500));
        ended_at = Clock::now().time_since_epoch().count();
        cancel();
      });
    }
    const base::Error err = notifier(enabled())->Notify(ctx, "x");
    const auto returned_at = Clock::now();
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_TRUE(err.Is(c.kind));
    if (c.requests) {
      EXPECT_EQ(server_.Requests().size() - requests_before, *c.requests);
    }
    if (c.end == End::kCancelledBefore) {
      EXPECT_EQ(server_.Connections(), connections_before);
    }
    EXPECT_LT(returned_at - Clock::time_point(Clock::duration(ended_at.load())), c.within)
        << "well before the 10 s limit";
  }
}

TEST_F(NotifierTest, AnEndpointThatNeverAnswersTimesOutAfterTenSeconds) {
  server_.SetMode(BotApiStandIn::Mode::kNeverAnswer);
  const auto start = Clock::now();
  const base::Error err = notifier(enabled())->Notify(base::Context::Background(), "x");
  const auto took = Clock::now() - start;
  EXPECT_EQ(err.Message().rfind("sending telegram alert: Operation timed out after ", 0), 0u)
      << err.Message();
  EXPECT_TRUE(err.Is(base::ErrorKind::kTimeout));
  expectNoToken(err, kToken);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_GE(took, milliseconds(9500));
  EXPECT_LT(took, seconds(30));
}

// A failed alert through a proxy frees no copy of the bot token or of the
// proxy's password unwiped (each longer than a string holds in place).
// The proxy is a bound socket of 127.0.0.1 that refuses connections; the
// Bot API's address is never reached.
TEST(NotifierTransportTest, AFailedAlertThroughAProxyLeavesNoSecretInFreedMemory) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Built in place: the watch also sees bytes left in a block by its
  // earlier use, so the test frees no copy of a secret of its own.
  const std::string password = "pr0xy-pa55word-of-24-byt";
  std::string proxy;
  proxy.reserve(64);
  proxy.append("http://alice:").append(password).append("@127.0.0.1:");
  proxy.append(std::to_string(ntohs(addr.sin_port)));
  NotifierOptions options;
  options.base_url = "https://192.0.2.1";
  options.env = [&proxy](const char* name) {
    return std::string_view(name) == "https_proxy" ? proxy.c_str() : nullptr;
  };
  const auto notifier = NewNotifier(enabled(), options);
  std::vector<std::string> runs;
  runs.reserve(2);
  runs.emplace_back(kToken);
  runs.emplace_back(password);
  std::vector<std::string> found;
  base::Error err;
  {
    testutil::FreedMemoryWatch watch(runs);
    err = bound ? notifier->Notify(base::Context::Background(), "x")
                : base::Error::New("bind failed");
    found = watch.Found();
  }
  close(fd);
  ASSERT_TRUE(bound);
  EXPECT_EQ(err.Message().rfind("sending telegram alert: Failed to connect to 127.0.0.1 port ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// ---- in a namespace of the test's own ----

// Runs the current test again in a child inside `ns`, where `ip netns exec`
// lays the namespace's /etc files (hosts, resolv.conf) in place, with every
// proxy setting of ours removed and `env` added; at most two minutes.
// Returns the child's output, or a note of how it ended badly.
std::string rerunInNetns(const testutil::Netns& ns, const std::vector<std::string>& env) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = {"env"};
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    argv.insert(argv.end(), {"-u", name});
  }
  argv.push_back(std::string(kChild) + "=1");
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  testutil::TempDir dir;
  const std::string out = dir.File("child.out");
  testutil::Process child(ns.Exec(argv), out, out);
  const auto status = child.Wait(milliseconds(120000));
  std::string text = testutil::ReadFile(out);
  if (!testutil::ExitedWith(status, 0) || text.find("[  PASSED  ] 1 test") == std::string::npos) {
    text += "\nchild: " + testutil::DescribeStatus(status);
  }
  return text;
}

// ---- a name lookup that never ends ----

// A resolver that reads every query on 127.0.0.1:53 (UDP) and answers none.
class SilentResolver {
 public:
  SilentResolver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || stop_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    thread_ = std::thread([this] {
      char packet[1500];
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0 && recv(fd_, packet, sizeof packet, 0) > 0) ++queries_;
      }
    });
  }
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  ~SilentResolver() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      if (write(stop_, &one, sizeof one) == sizeof one) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
    for (int fd : {fd_, stop_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool ok() const { return thread_.joinable(); }
  int queries() const { return queries_; }

 private:
  int fd_ = -1;
  int stop_ = -1;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The child's part: the production notifier, whose lookup of
// api.telegram.org never gets an answer.
void silentLookupCases() {
  SilentResolver resolver;
  ASSERT_TRUE(resolver.ok()) << "cannot serve 127.0.0.1:53";
  const auto n = NewNotifier(enabled());

  {
    SCOPED_TRACE("a cancellation");
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<Clock::rep> cancelled_at{0};
    std::thread canceller([&, cancel = cancel] {
      // Once the lookup is under way.
      (void)testutil::WaitFor([&] { return resolver.queries() >= 1; }, seconds(5));
      cancelled_at = Clock::now().time_since_epoch().count();
      cancel();
    });
    const base::Error err = n->Notify(ctx, "x");
    const auto returned_at = Clock::now();
    canceller.join();
    EXPECT_EQ(err.Message(), "sending telegram alert: context canceled");
    EXPECT_LT(returned_at - Clock::time_point(Clock::duration(cancelled_at.load())), seconds(2))
        << "at once, not when the lookup gives up";
  }
  {
    SCOPED_TRACE("the 10 s limit");
    const auto start = Clock::now();
    const base::Error err = n->Notify(base::Context::Background(), "x");
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.Message().rfind("sending telegram alert: Resolving timed out after ", 0), 0u)
        << err.Message();
    EXPECT_TRUE(err.Is(base::ErrorKind::kTimeout));
    expectNoToken(err, kToken);
    EXPECT_GE(took, milliseconds(9500));
    EXPECT_LT(took, seconds(15)) << "the lookup itself gives up after 30 s";
  }
  EXPECT_GE(resolver.queries(), 2) << "the lookups reached the resolver";
}

TEST(NotifierSilentResolverTest, TheLimitAndACancellationHoldWhileTheLookupHangs) {
  if (isChild()) {
    silentLookupCases();
    return;
  }
  std::string why;
  if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
  // The namespace's resolver is 127.0.0.1:53 there, asked once per lookup
  // and waited for 30 s; its hosts file knows only localhost.
  testutil::Netns ns("dns");
  ASSERT_TRUE(ns.ok());
  ns.WriteEtcFile("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  ns.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
  const std::string out = rerunInNetns(ns, {});
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nchild: "), std::string::npos) << out;
}

// ---- through a proxy ----

constexpr const char* kChildCA = "VANDREL_ALERT_TEST_CA";
constexpr std::string_view kResultMark = "notify result: [";

// The child's part: one alert to https://api.telegram.org, trusting only the
// test CA; prints the outcome for the parent.
void sendOneAlert() {
  const char* ca = std::getenv(kChildCA);
  ASSERT_NE(ca, nullptr);
  // The production address: the namespaces give api.telegram.org its meaning.
  NotifierOptions options;
  options.ca_file = ca;
  const base::Error err =
      NewNotifier(enabled(), options)->Notify(base::Context::Background(), "via a proxy");
  std::printf("%s%s]\n", std::string(kResultMark).c_str(), err.Message().c_str());
}

// The agent's side in a namespace of its own; the Bot API stand-in under the
// name api.telegram.org (port 443) in a namespace that only tinyproxy's
// reaches, unless a test asks for a direct route.
class NotifierProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isChild()) return;
    std::string why;
    if (!testutil::NetnsAvailable(&why)) GTEST_SKIP() << why;
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    client_ = std::make_unique<testutil::Netns>("agt");
    ASSERT_TRUE(client_->ok());
    net_ = std::make_unique<testutil::ProxiedNetwork>(testutil::ProxiedNetwork::Options{
        .client = client_.get(), .destination_names = {"api.telegram.org"}});
    ASSERT_TRUE(net_->ok()) << net_->error();
    server_ = std::make_unique<BotApiStandIn>(
        leaf_, BotApiStandIn::Where{
                   .address = "0.0.0.0", .port = 443, .netns = &net_->destination(), .dir = ""});
    ASSERT_TRUE(server_->ok()) << server_->Output();
    ca_file_ = dir_.Write("ca.pem", ca_.cert_pem());
  }

  // Sends one alert from the agent's namespace with these proxy settings;
  // the notifier's error message, or the child's output when it has none.
  std::string send(const std::vector<std::string>& env) const {
    std::vector<std::string> all = env;
    all.push_back(std::string(kChildCA) + "=" + ca_file_);
    const std::string out = rerunInNetns(*client_, all);
    const auto begin = out.find(kResultMark);
    const auto end = out.find("]\n", begin);
    if (begin == std::string::npos || end == std::string::npos ||
        out.find("\nchild: ") != std::string::npos) {
      return "no result from the child:\n" + out;
    }
    return out.substr(begin + kResultMark.size(), end - begin - kResultMark.size());
  }

  testutil::TestCA ca_;
  testutil::CertPair leaf_ = ca_.Issue("api.telegram.org", {"api.telegram.org"}, {});
  testutil::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<testutil::Netns> client_;
  std::unique_ptr<testutil::ProxiedNetwork> net_;
  std::unique_ptr<BotApiStandIn> server_;
};

TEST_F(NotifierProxyTest, TheBotApisStatusComesThroughTheTunnel) {
  if (isChild()) return sendOneAlert();
  auto proxy = net_->StartProxy();
  ASSERT_TRUE(proxy->ok()) << proxy->log();
  const struct {
    const char* name;
    std::string variable;
    int status;
    const char* want;
  } kCases[] = {
      {"HTTPS_PROXY, a URL", "HTTPS_PROXY=" + proxy->url(), 200, ""},
      {"https_proxy, host:port", "https_proxy=" + proxy->address(), 200, ""},
      {"HTTPS_PROXY, refused by the Bot API", "HTTPS_PROXY=" + proxy->url(), 401,
       "telegram API returned status 401"},
      {"https_proxy, failed at the Bot API", "https_proxy=" + proxy->url(), 500,
       "telegram API returned status 500"},
  };
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_->SetStatus(c.status);
    EXPECT_EQ(send({c.variable}), c.want);
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), ++sent) << proxy->log();
    EXPECT_EQ(requests.back().request_line,
              std::string("POST /bot") + kToken + "/sendMessage HTTP/1.1");
    EXPECT_EQ(requests.back().body, R"({"chat_id":"-100123","text":"via a proxy"})");
    EXPECT_EQ(proxy->ConnectRequests(), static_cast<int>(sent));
  }
}

TEST_F(NotifierProxyTest, NoProxyAndHttpProxyGoDirect) {
  if (isChild()) return sendOneAlert();
  auto proxy = net_->StartProxy();
  ASSERT_TRUE(proxy->ok()) << proxy->log();
  ASSERT_TRUE(net_->SetDirectRoute(true));
  const struct {
    const char* name;
    std::vector<std::string> env;
  } kCases[] = {
      {"NO_PROXY names the host", {"HTTPS_PROXY=" + proxy->url(), "NO_PROXY=api.telegram.org"}},
      {"no_proxy names the domain", {"https_proxy=" + proxy->url(), "no_proxy=.telegram.org"}},
      {"only http_proxy", {"http_proxy=" + proxy->url(), "HTTP_PROXY=" + proxy->url()}},
  };
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.env), "");
    EXPECT_EQ(server_->Requests().size(), ++sent);
  }
  EXPECT_EQ(proxy->ConnectRequests(), 0) << proxy->log();
}

TEST_F(NotifierProxyTest, AProxyThatRefusesTheTunnelFailsTheSending) {
  if (isChild()) return sendOneAlert();
  testutil::TinyProxyOptions wants_credentials;
  wants_credentials.basic_auth = "vdl s3cret";
  const struct {
    const char* name;
    std::unique_ptr<testutil::TinyProxy> proxy;
    const char* reason;
  } kCases[] = {
      {"no tunnel allowed", net_->StartProxy({}), "CONNECT tunnel failed, response 403"},
      {"credentials wanted", net_->StartProxyWith(wants_credentials),
       "CONNECT tunnel failed, response 407"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.proxy->ok()) << c.proxy->log();
    for (const std::string& variable :
         {"HTTPS_PROXY=" + c.proxy->url(), "https_proxy=" + c.proxy->address()}) {
      SCOPED_TRACE(variable);
      const std::string got = send({variable});
      EXPECT_EQ(got.rfind("sending telegram alert: ", 0), 0u) << got;
      EXPECT_NE(got.find(c.reason), std::string::npos) << got;
      EXPECT_EQ(got.find(kToken), std::string::npos) << got;
    }
    EXPECT_EQ(c.proxy->ConnectRequests(), 2) << c.proxy->log();
  }
  EXPECT_EQ(server_->Connections(), 0);

  // With its credentials in the proxy URL, the tunnel is let through.
  const auto& proxy = kCases[1].proxy;
  EXPECT_EQ(send({"HTTPS_PROXY=http://vdl:s3cret@" + proxy->address()}), "");
  EXPECT_EQ(server_->Requests().size(), 1u) << proxy->log();
}

// libcurl speaks SOCKS as well: Debian's microsocks in the proxy namespace,
// the only way to the Bot API, with a user and password. With socks5h the
// proxy resolves the name, with socks5 the agent does.
TEST_F(NotifierProxyTest, AnAlertGoesThroughASocksProxy) {
  if (isChild()) return sendOneAlert();
  if (access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  const std::string address = net_->proxy_address() + ":1080";
  const std::string log = dir_.File("microsocks.log");
  testutil::Process socks(
      net_->proxy_netns().Exec({"/usr/bin/microsocks", "-i", net_->proxy_address(), "-p", "1080",
                                "-u", "vdl", "-P", "s0cks/pw"}),
      log, log);
  ASSERT_TRUE(socks.started());
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return testutil::RunCommand(net_->proxy_netns().Exec(
                   {"sh", "-c", "ss -Hltn 'sport = :1080' | grep -q ."})) == 0;
      },
      std::chrono::seconds(10)));
  const struct {
    std::string variable;
    const char* want;  // the start of the error; empty: sent
  } kCases[] = {
      {"HTTPS_PROXY=socks5h://vdl:s0cks%2Fpw@" + address, ""},
      {"https_proxy=socks5://vdl:s0cks%2Fpw@" + address, ""},
      {"all_proxy=SOCKS5H://vdl:s0cks%2Fpw@" + address, ""},
      {"ALL_PROXY=socks5h://vdl:wrong@" + address, "sending telegram alert: "},
  };
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    const std::string got = send({c.variable});
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
      ++sent;
    } else {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      EXPECT_EQ(got.find("wrong"), std::string::npos) << got;
    }
    EXPECT_EQ(server_->Requests().size(), sent) << testutil::ReadFile(log);
  }
}

// Whether four or more bytes of `password` in a row appear in `text`.
bool holdsPieceOf(const std::string& text, const std::string& password) {
  for (std::size_t i = 0; i + 4 <= password.size(); ++i) {
    if (text.find(password.substr(i, 4)) != std::string::npos) return true;
  }
  return false;
}

TEST_F(NotifierProxyTest, NoPieceOfAProxyPasswordInAnError) {
  if (isChild()) return sendOneAlert();
  // Nothing listens on port 9 of the agent's namespace. With a direct route,
  // an alert that goes out directly reaches the Bot API.
  ASSERT_TRUE(net_->SetDirectRoute(true));
  const struct {
    std::string variable;
    std::string password;
    std::string want;  // the whole error, or its start when it ends in "..."
  } kCases[] = {
      {"https_proxy=http://alice:s3cr3t%2Fx@127.0.0.1:9", "s3cr3t/x",
       "sending telegram alert: Failed to connect to 127.0.0.1 port 9 ..."},
      {"https_proxy=http://alice:s3cr3t/x@127.0.0.1:9", "s3cr3t/x",
       "sending telegram alert: proxy setting https_proxy: unencoded \"/\", \"?\" or \"#\" in "
       "the user information (percent-encode it)"},
      {"https_proxy=http://alice:secret", "secret",
       "sending telegram alert: proxy setting https_proxy: invalid proxy port"},
      {"HTTPS_PROXY=alice:pw://x@127.0.0.1:9", "pw://x",
       "sending telegram alert: proxy setting HTTPS_PROXY: unencoded \"/\", \"?\" or \"#\" in "
       "the user information (percent-encode it)"},
      {"https_proxy=socks9://alice:s3cr3t@127.0.0.1:9", "s3cr3t",
       "sending telegram alert: proxy setting https_proxy: unsupported proxy scheme \"socks9\""},
      {"all_proxy=socks5h://alice:s3cr3t-pw@127.0.0.1:9", "s3cr3t-pw",
       "sending telegram alert: Failed to connect to 127.0.0.1 port 9 ..."},
      {"ALL_PROXY=https://alice:s3cr3t-pw@127.0.0.1:9", "s3cr3t-pw",
       "sending telegram alert: Failed to connect to 127.0.0.1 port 9 ..."},
      // Not a setting for HTTPS: the alert goes out directly.
      {"http_proxy=http://alice:s3cr3t-pw@127.0.0.1:9", "s3cr3t-pw", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    const std::string got = send({c.variable});
    if (c.want.ends_with("...")) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(holdsPieceOf(got, c.password)) << got;
  }
  EXPECT_EQ(server_->Requests().size(), 1u);
}

}  // namespace
}  // namespace agent::alert

/*
 * Starts tinyproxy as a child process from a generated configuration, and builds the namespaces in
 * which it is the way to a destination. TinyProxy counts as ready once its log says it accepts
 * connections, and the same log later supplies the count of CONNECT requests. ProxiedNetwork makes
 * the namespaces first, then the two links, then hosts files and routes, stopping at a failed step
 * with ok_ still false. StartProxy goes through StartProxyWith, which ties the proxy to this
 * network's namespace and address.
 */
#include "agent/internal/testutil/tinyproxy.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace agent::testutil {

using std::chrono::milliseconds;

namespace {

constexpr int kNamespacePort = 3128;
std::atomic<int> g_namespace_ports{0};

// Counts occurrences that do not overlap, two on one line as two; needle must not be empty, or the
// search would never move on.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

TinyProxy::TinyProxy(TinyProxyOptions options) : options_(std::move(options)) {
  // Bounded: a loopback port taken between our probe and the bind gets
  // another try.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    // Inside a namespace the ports run 3128, 3129 and so on to 3227, then start over; each attempt
    // takes the next one. A port set in the options is tried again unchanged.
    port_ = options_.port != 0        ? options_.port
            : !options_.netns.empty() ? kNamespacePort + g_namespace_ports++ % 100
                                      : FreeLoopbackPort(false);
    std::string conf = "Port " + std::to_string(port_) + "\nListen " + options_.listen +
                       "\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
    for (const std::string& a : options_.allow) conf += "Allow " + a + "\n";
    if (!options_.basic_auth.empty()) conf += "BasicAuth " + options_.basic_auth + "\n";
    // No ConnectPort line at all would let a CONNECT reach any port; port 0
    // is one nothing listens on.
    if (options_.connect_ports.empty()) conf += "ConnectPort 0\n";
    for (const int p : options_.connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
    dir_.Write("tinyproxy.conf", conf);
    std::vector<std::string> argv = {"/usr/bin/tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")};
    if (!options_.netns.empty()) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", options_.netns});
    }
    (void)std::remove(dir_.File("tinyproxy.log").c_str());
    // The log of an earlier attempt is gone by now, so the ready line cannot be a stale one.
    proc_ = std::make_unique<Process>(argv, dir_.File("tinyproxy.log"), dir_.File("tinyproxy.log"));
    // Ready in a few milliseconds; at most 10 s.
    for (int i = 0; i < 500 && proc_->Running() && !ready_; ++i) {
      ready_ = log().find("Accepting connections") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(milliseconds(20));
    }
    if (!ready_) proc_.reset();
  }
}

TinyProxy::~TinyProxy() { proc_.reset(); }

std::string TinyProxy::log() const { return ReadFile(dir_.File("tinyproxy.log")); }

int TinyProxy::ConnectRequests() const { return countLines(log(), "): CONNECT "); }

ProxiedNetwork::ProxiedNetwork(Options options)
    : options_(std::move(options)), proxy_ns_("proxy"), dest_ns_("dest") {
  if (!proxy_ns_.ok() || !dest_ns_.ok()) {
    error_ = "cannot create the namespaces";
    return;
  }
  // The addresses come from the b ends of these links, so proxy_address() and
  // destination_address() may be called only once the links are made.
  client_link_ = std::make_unique<VethLink>(options_.client, &proxy_ns_);
  dest_link_ = std::make_unique<VethLink>(&proxy_ns_, &dest_ns_);
  for (const VethLink* link : {client_link_.get(), dest_link_.get()}) {
    if (!link->ok()) {
      error_ = link->error();
      return;
    }
  }
  std::string hosts = "127.0.0.1 localhost\n";
  for (const std::string& name : options_.destination_names) {
    hosts += destination_address() + " " + name + "\n";
  }
  proxy_ns_.WriteEtcFile("hosts", hosts);
  if (options_.client != nullptr) options_.client->WriteEtcFile("hosts", hosts);
  // The way back from the destination to a client that goes direct, and the
  // proxy namespace as a router between the two links.
  if (dest_ns_.Run({"ip", "route", "add", "default", "via", dest_link_->a_ip()}) != 0 ||
      proxy_ns_.Run({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) != 0 ||
      !SetDirectRoute(false)) {
    error_ = "cannot set up the routes";
    return;
  }
  ok_ = true;
}

ProxiedNetwork::~ProxiedNetwork() {
  // The route sits in the client's namespace, perhaps the test's own, and an unreachable route is
  // tied to no link that would take it along.
  if (client_link_ && client_link_->ok()) {
    (void)clientRoute({"ip", "route", "del", destination_address() + "/32"});
  }
}

int ProxiedNetwork::clientRoute(std::vector<std::string> argv) const {
  // Puts the option right after the program: "ip route del" becomes "ip -n NAME route del".
  if (options_.client != nullptr) argv.insert(argv.begin() + 1, {"-n", options_.client->name()});
  return RunCommand(argv);
}

bool ProxiedNetwork::SetDirectRoute(bool direct) const {
  const std::string dest = destination_address() + "/32";
  // replace also adds the route when there is none, so the constructor can use this method for the
  // first setting.
  if (direct) return clientRoute({"ip", "route", "replace", dest, "via", proxy_address()}) == 0;
  return clientRoute({"ip", "route", "replace", "unreachable", dest}) == 0;
}

std::unique_ptr<TinyProxy> ProxiedNetwork::StartProxy(std::vector<int> connect_ports) const {
  TinyProxyOptions options;
  options.connect_ports = std::move(connect_ports);
  return StartProxyWith(std::move(options));
}

std::unique_ptr<TinyProxy> ProxiedNetwork::StartProxyWith(TinyProxyOptions options) const {
  // Overwrites what the caller put in these two; the port, when left at 0, is then picked from
  // 3128 up.
  options.netns = proxy_ns_.name();
  options.listen = proxy_address();
  return std::make_unique<TinyProxy>(std::move(options));
}

}  // namespace agent::testutil

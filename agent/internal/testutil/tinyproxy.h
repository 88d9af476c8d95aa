// Test-only: Debian's tinyproxy as a process of the test's own, and a set of
// namespaces in which a destination is reachable only through it.
//
// The arrangement (ProxiedNetwork):
//
//   client side                 proxy namespace              destination namespace
//   (ours, or a Netns) --veth-- tinyproxy on proxy_address() --veth-- destination_address()
//
// The client side reaches the proxy namespace; only the proxy namespace has
// a link to the destination namespace, and the client side has an
// "unreachable" route to the destination address (so a direct attempt fails
// at once, with "No route to host", instead of waiting). SetDirectRoute(true)
// swaps that route for one through the proxy namespace acting as a router,
// for tests where the client should go direct.
//
// Names: every name in Options::destination_names resolves to the
// destination address for programs run in the proxy namespace (tinyproxy
// resolves the host of a CONNECT there) and, when the client side is a
// namespace, for programs run in that one (via /etc/netns/<ns>/hosts).
//
// Serving the destination: run the server inside destination() — a program
// through destination().Exec(...), or an in-process server whose listening
// socket is made on a thread inside it (InNetns). Listen on
// destination_address() or 0.0.0.0.
//
// Example, a local HTTPS stand-in for the Bot API under the name
// api.telegram.org, reachable only through the proxy:
//   ProxiedNetwork net({.client = &agent_ns, .destination_names = {"api.telegram.org"}});
//   // a server for api.telegram.org (certificate from a test CA) listening on
//   // net.destination_address():443 inside net.destination();
//   // the test CA as the only trusted root of programs in agent_ns:
//   agent_ns.WriteEtcFile("ssl/certs/ca-certificates.crt", ca.cert_pem());
//   agent_ns.WriteEtcFile("ssl/openssl.cnf", ReadFile("/etc/ssl/openssl.cnf"));
//   auto proxy = net.StartProxy();  // StartProxy({}) refuses every tunnel
//   // run the client in agent_ns with HTTPS_PROXY=proxy->url().
// With client == nullptr the client is the test process itself: there is no
// hosts file of its own, so give the client the address, or a name that the
// proxy alone resolves (a CONNECT carries the name).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/testutil/netns.h"
#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::testutil {

struct TinyProxyOptions {
  // Runs inside this namespace; empty: in the test's own.
  std::string netns;
  std::string listen = "127.0.0.1";
  // 0 picks a free loopback port outside namespaces, and 3128 and up (one
  // port per proxy of this test process) inside one.
  int port = 0;
  // Clients let in ("Allow" lines); empty lets everyone in.
  std::vector<std::string> allow;
  // The ports a CONNECT may reach. Empty refuses every tunnel: the proxy
  // answers a CONNECT with "403 Access violation".
  std::vector<int> connect_ports = {443};
  // "user password": clients must send these credentials (Basic); a request
  // without them gets "407 Proxy Authentication Required".
  std::string basic_auth;
};

// tinyproxy in the foreground (-d) with a configuration file of its own.
class TinyProxy {
 public:
  explicit TinyProxy(TinyProxyOptions options);
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;
  ~TinyProxy();

  bool ok() const { return ready_; }
  // host:port and http://host:port, as proxy settings take them.
  std::string address() const { return options_.listen + ":" + std::to_string(port_); }
  std::string url() const { return "http://" + address(); }
  int port() const { return port_; }
  std::string log() const;
  // CONNECT requests it has received (let through or refused).
  int ConnectRequests() const;

 private:
  TinyProxyOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  bool ready_ = false;
};

// See the top of this file.
class ProxiedNetwork {
 public:
  struct Options {
    const Netns* client = nullptr;  // nullptr: the test's own namespace
    std::vector<std::string> destination_names;
  };

  explicit ProxiedNetwork(Options options);
  ProxiedNetwork(const ProxiedNetwork&) = delete;
  ProxiedNetwork& operator=(const ProxiedNetwork&) = delete;
  ~ProxiedNetwork();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const Netns& proxy_netns() const { return proxy_ns_; }
  const Netns& destination() const { return dest_ns_; }
  // The proxy namespace's address on the client link: where proxies listen.
  const std::string& proxy_address() const { return client_link_->b_ip(); }
  const std::string& destination_address() const { return dest_link_->b_ip(); }

  // A tinyproxy in the proxy namespace on proxy_address() that lets a
  // CONNECT reach `connect_ports` (none: it refuses every tunnel).
  std::unique_ptr<TinyProxy> StartProxy(std::vector<int> connect_ports = {443}) const;
  // The same with every option (netns and listen are set here).
  std::unique_ptr<TinyProxy> StartProxyWith(TinyProxyOptions options) const;
  // Whether the client side reaches the destination directly (routed through
  // the proxy namespace) or not at all. Off at the start.
  bool SetDirectRoute(bool direct) const;

 private:
  int clientRoute(std::vector<std::string> argv) const;

  Options options_;
  Netns proxy_ns_;
  Netns dest_ns_;
  std::unique_ptr<VethLink> client_link_;
  std::unique_ptr<VethLink> dest_link_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace agent::testutil

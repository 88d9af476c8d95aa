// Test-only: network namespaces of the test's own, veth pairs between them
// (or between ours and one of them), files that `ip netns exec` lays over
// /etc, and code run inside a namespace. Needs root: check NetnsAvailable()
// first. Every owner undoes what it made in its destructor; names carry the
// pid, so that test processes running side by side never meet, and
// namespaces left by a test process that died are removed by the next one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent::testutil {

// Whether namespaces can be made here (root and a working `ip netns`), with
// the reason when not.
bool NetnsAvailable(std::string* why);

// argv prefixed with "ip netns exec <netns>"; argv itself when `netns` is
// empty (the caller's own namespace).
std::vector<std::string> ExecIn(const std::string& netns, std::vector<std::string> argv);

// A network namespace named after `tag`, the pid and a serial number, with lo
// up. Removes the namespace and /etc/netns/<name> when it goes (processes
// still in it are killed first).
class Netns {
 public:
  explicit Netns(const std::string& tag);
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns();

  bool ok() const { return created_; }
  const std::string& name() const { return name_; }
  // argv prefixed with "ip netns exec <name>".
  std::vector<std::string> Exec(std::vector<std::string> argv) const;
  // Runs argv in here to its end (see RunCommand); the exit status.
  int Run(std::vector<std::string> argv) const;
  // Files that `ip netns exec` mounts over /etc for programs run in here,
  // such as "hosts" or a whole "ssl" folder. Write them before the program
  // starts: the mount happens when it is run.
  std::string EtcDir() const { return "/etc/netns/" + name_; }
  // Writes EtcDir()/relative_path (making folders).
  void WriteEtcFile(const std::string& relative_path, const std::string& content) const;
  // Makes the namespace ignore (or answer again) ICMP echo requests.
  bool SetSilent(bool silent) const;

 private:
  std::string name_;
  bool created_ = false;
};

// Moves this process into a new, unnamed network namespace with only lo, up;
// everything it starts afterwards inherits it, and it goes away with the
// last process in it. Call before any thread starts: a thread made earlier
// stays where it was. False, with nothing changed, when it cannot be done
// (without root, for example).
bool EnterPrivateNetns();

// Runs `fn` on a thread of its own that has joined `ns`, and waits for it.
// Sockets made there stay in `ns` after the thread ends (for a listening
// server or a raw socket in the namespace). False when joining failed.
bool InNetns(const Netns& ns, const std::function<void()>& fn);

// A veth pair with a /30 of its own between two namespaces, or between the
// root namespace (a == nullptr) and a namespace; the subnet exists only
// between the two ends, so neither side reaches anything behind the other
// unless a route is added. `index` (0 to 3) picks a fixed slot of this test
// process, as older tests do; by default each link gets a slot of its own
// (at most 12 at a time).
class VethLink {
 public:
  VethLink(const Netns* a, const Netns* b, int index = -1);
  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;
  ~VethLink();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& a_ip() const { return a_ip_; }
  const std::string& b_ip() const { return b_ip_; }
  // Takes b's end down or up.
  bool SetBUp(bool up) const;

 private:
  const Netns* a_;
  const Netns* b_;
  std::string a_if_, b_if_, a_ip_, b_ip_, error_;
  bool ok_ = false;
};

// The common case: a host in a namespace of its own, reached from ours
// through a veth pair.
class NetnsHost {
 public:
  static bool Available(std::string* why) { return NetnsAvailable(why); }

  explicit NetnsHost(const std::string& tag);
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;
  ~NetnsHost();

  bool ok() const { return ns_.ok() && link_ && link_->ok(); }
  const Netns& netns() const { return ns_; }
  const std::string& name() const { return ns_.name(); }
  const std::string& address() const { return link_->b_ip(); }       // the host's address
  const std::string& peer_address() const { return link_->a_ip(); }  // our end of the link

  // Takes the host's end of the link down or up.
  void SetLink(bool up) { (void)link_->SetBUp(up); }
  // Makes the host ignore (or answer again) ICMP echo requests.
  void SetSilent(bool silent) { (void)ns_.SetSilent(silent); }

 private:
  Netns ns_;
  std::unique_ptr<VethLink> link_;
};

}  // namespace agent::testutil

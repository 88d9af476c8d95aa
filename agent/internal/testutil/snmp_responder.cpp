/*
 * Answers UDP datagrams from a script on a thread of its own. Starting binds the socket, learns
 * the port the kernel chose and makes a pipe, and only then builds the object, whose constructor
 * starts the thread. That thread waits on socket and pipe together: a datagram goes to the raw
 * script as it is, or is decoded, recorded and passed on with all earlier ones; a byte in the pipe
 * ends the loop. The recorded requests are shared with the test's threads under a mutex.
 */
#include "agent/internal/testutil/snmp_responder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/internal/collector/net_internal.h"

namespace agent::testutil {

using base::Error;
using collector::Message;
using collector::Variable;

base::Result<std::unique_ptr<ScriptedResponder>> ScriptedResponder::Start(
    const std::string& address, Script script) {
  // The empty raw script is what makes serve() decode each datagram and call `script`.
  return start(address, std::move(script), {});
}

base::Result<std::unique_ptr<ScriptedResponder>> ScriptedResponder::StartRaw(
    const std::string& address, RawScript script) {
  return start(address, {}, std::move(script));
}

base::Result<std::unique_ptr<ScriptedResponder>> ScriptedResponder::start(
    const std::string& address, Script script, RawScript raw) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon occurs in every IPv6 address and in no dotted IPv4 one, so it picks the family.
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address.c_str(), &sin6.sin6_addr) != 1) {
      return Error::New("bad address " + address);
    }
    // The port was left zero by the initialiser, which makes bind() take a free one. Copying into
    // sockaddr_storage lets both families share the bind below.
    std::memcpy(&ss, &sin6, sizeof sin6);
    len = sizeof sin6;
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) {
      return Error::New("bad address " + address);
    }
    std::memcpy(&ss, &sin, sizeof sin);
    len = sizeof sin;
  }
  base::Fd sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return collector::sysError("socket", errno);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return collector::sysError("bind " + address, errno);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // Only after bind() is the chosen port known; it comes back in network byte order, hence ntohs
  // below.
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return collector::sysError("getsockname", errno);
  }
  std::uint16_t port = 0;
  if (family == AF_INET6) {
    sockaddr_in6 sin6{};
    std::memcpy(&sin6, &bound, sizeof sin6);
    port = ntohs(sin6.sin6_port);
  } else {
    sockaddr_in sin{};
    std::memcpy(&sin, &bound, sizeof sin);
    port = ntohs(sin.sin_port);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return collector::sysError("pipe", errno);
  return std::unique_ptr<ScriptedResponder>(
      new ScriptedResponder(std::move(sock), base::Fd(fds[0]), base::Fd(fds[1]), port,
                            std::move(script), std::move(raw)));
}

ScriptedResponder::ScriptedResponder(base::Fd socket, base::Fd wake_read, base::Fd wake_write,
                                     std::uint16_t port, Script script, RawScript raw)
    : socket_(std::move(socket)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      port_(port),
      script_(std::move(script)),
      raw_(std::move(raw)) {
  // Started in the body, once every member is constructed, because serve() uses the sockets,
  // scripts, mutex and request list at once.
  thread_ = std::thread([this] { serve(); });
}

// The byte wakes a poll() that has no timeout. The join comes before the members are destroyed, so
// the thread never sees a closed descriptor or a dead script. A script that does not return
// therefore blocks the destructor.
ScriptedResponder::~ScriptedResponder() {
  const char byte = 1;
  (void)!::write(wake_write_.get(), &byte, 1);
  thread_.join();
}

std::vector<Message> ScriptedResponder::requests() const {
  // Returns a copy, since the thread may append to the list as soon as the lock is released.
  const std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void ScriptedResponder::serve() {
  // Large enough for any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65535);
  while (true) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so stopping wins over datagrams still waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // Linux can report a socket readable and then drop the datagram, for a bad checksum say. A
    // blocking read would then hang where the wake byte cannot reach it.
    const ssize_t n = ::recvfrom(socket_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    if (raw_) {
      const Datagram received(buf.begin(), buf.begin() + n);
      for (const Datagram& d : raw_(received)) {
        (void)::sendto(socket_.get(), d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr*>(&from), from_len);
      }
      continue;
    }
    auto request = collector::DecodeMessage(
        std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (!request.ok()) continue;
    std::vector<Message> so_far;
    {
      // The lock covers only the append and the copy. The script runs without it, so it may take
      // its time or call requests() itself without a deadlock.
      const std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(*request);
      so_far = requests_;
    }
    for (const Datagram& d : script_(so_far)) {
      (void)::sendto(socket_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                     from_len);
    }
  }
}

Message ScriptedResponder::Answer(const Message& request, std::vector<Variable> variables,
                                  std::int64_t error_status, std::int64_t error_index) {
  Message m;
  m.Version = request.Version;
  m.Community = request.Community;
  m.PDUType = collector::kTagGetResponse;
  m.RequestID = request.RequestID;
  // With the default arguments both error fields are 0, which is SNMP's noError.
  m.ErrorStatus = error_status;
  m.ErrorIndex = error_index;
  m.Variables = std::move(variables);
  return m;
}

ScriptedResponder::Datagram ScriptedResponder::Encode(const Message& msg) {
  auto bytes = collector::EncodeMessage(msg);
  if (!bytes.ok()) {
    std::fprintf(stderr, "encoding scripted answer: %s\n", bytes.error().Message().c_str());
    std::abort();
  }
  return *bytes;
}

// Each of these three helpers fills one value field, Int, Uint or Text, and leaves the others at
// their defaults; the tag is not checked against the field.
Variable IntVariable(std::string name, std::int64_t value) {
  Variable v;
  v.Name = std::move(name);
  v.Type = collector::kTagInteger;
  v.Int = value;
  return v;
}

Variable UintVariable(std::string name, std::uint8_t tag, std::uint64_t value) {
  Variable v;
  v.Name = std::move(name);
  v.Type = tag;
  v.Uint = value;
  return v;
}

Variable RawVariable(std::string name, std::uint8_t tag, std::string content) {
  Variable v;
  v.Name = std::move(name);
  v.Type = tag;
  v.Text = std::move(content);
  return v;
}

std::unique_ptr<ScriptedResponder> StartCountingResponder() {
  auto started = ScriptedResponder::Start("127.0.0.1", [](const std::vector<Message>& requests) {
    const Message& request = requests.back();
    std::vector<Variable> vars;
    // Starts at the number of requests so far and rises by one per variable: three variables get
    // 1, 2, 3 in the first answer and 2, 3, 4 in the second. A variable that keeps its place thus
    // grows by one per request.
    std::uint64_t n = requests.size();
    for (const Variable& v : request.Variables) {
      // A substring match, so the name is recognised with or without a leading dot.
      vars.push_back(UintVariable(v.Name,
                                  v.Name.find("1.3.6.1.2.1.1.3.0") != std::string::npos
                                      ? collector::kTagTimeTicks
                                      : collector::kTagCounter32,
                                  n++));
    }
    return std::vector<ScriptedResponder::Datagram>{
        ScriptedResponder::Encode(ScriptedResponder::Answer(request, vars))};
  });
  if (!started.ok()) return nullptr;
  return std::move(started).value();
}

}  // namespace agent::testutil

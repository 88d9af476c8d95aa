/*
 * Runs an HTTPS server script as a child process and talks to it through files in one folder.
 * Certificate, key and control file are written before the start; the port comes back in the ready
 * file, requests and connections in two logs. SetMode and SetStatus rewrite the control file,
 * while Requests and Connections reread the logs on each call. BotApiInNetns puts such a server
 * behind the name api.telegram.org and prepares the files under /etc that its client namespace
 * sees.
 */
#include "agent/internal/testutil/bot_api_standin.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "agent/internal/testutil/wait.h"

namespace agent::testutil {

namespace {

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string s) {
  const auto not_blank = [](char c) { return c != ' ' && c != '\t'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_blank));
  // base() of the reverse iterator points just past the last character that is not blank. An
  // all-blank string is already empty here, and erasing the empty range is harmless.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_blank).base(), s.end());
  return s;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "4f4b" gives "OK"; an odd digit at the end is dropped. stoi
  // throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One line of the stand-in's record: path, content type, body and head,
// the last two in hex, separated by tabs.
std::optional<BotApiStandIn::Request> parseRecord(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  // The last field has no tab after it. It is added even when empty, so a line with three tabs
  // always gives four fields.
  fields.push_back(line.substr(start));
  if (fields.size() != 4) return std::nullopt;
  BotApiStandIn::Request r;
  r.body = fromHex(fields[2]);
  const std::string head = fromHex(fields[3]);
  std::size_t pos = head.find("\r\n");
  r.request_line = head.substr(0, pos);
  // pos stands on the CRLF before the next header: in "GET / HTTP/1.1\r\nHost: a" it is 14 and the
  // header starts at 16. Without a further CRLF next is npos, the length passed to substr becomes
  // huge and is cut to the rest of the head, and the loop ends. The blank line that closes a head
  // has no colon and is skipped.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string header = head.substr(pos + 2, next - pos - 2);
    if (const std::size_t colon = header.find(':'); colon != std::string::npos) {
      r.headers.emplace_back(header.substr(0, colon), trim(header.substr(colon + 1)));
    }
    pos = next;
  }
  return r;
}

}  // namespace

std::optional<std::string> BotApiStandIn::Request::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string BotApiStandIn::Request::Path() const {
  const std::size_t begin = request_line.find(' ');
  if (begin == std::string::npos) return "";
  const std::size_t end = request_line.find(' ', begin + 1);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, which leaves 7 - 4 - 1 = 2 characters, "/x".
  // With no second space, npos as the count takes the rest of the line.
  return request_line.substr(begin + 1, end == std::string::npos ? end : end - begin - 1);
}

BotApiStandIn::BotApiStandIn(const CertPair& cert, Where where)
    : address_(std::move(where.address)) {
  if (where.dir.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    dir_ = own_dir_->path();
  } else {
    dir_ = std::move(where.dir);
    std::filesystem::create_directories(dir_);
  }
  // Certificate, key and control file must exist before the process starts, since it gets their
  // paths on its command line.
  WriteFileAtomically(dir_ + "/server.pem", cert.cert_pem);
  WriteFileAtomically(dir_ + "/server-key.pem", cert.key_pem);
  writeScript();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   VANDREL_BOTAPI_STANDIN,
                                   dir_ + "/server.pem",
                                   dir_ + "/server-key.pem",
                                   address_,
                                   "--port",
                                   std::to_string(where.port),
                                   "--record",
                                   dir_ + "/requests.log",
                                   "--connections",
                                   dir_ + "/connections.log",
                                   "--control",
                                   dir_ + "/control",
                                   "--ready",
                                   dir_ + "/ready"};
  if (where.netns != nullptr) argv = where.netns->Exec(std::move(argv));
  proc_ = std::make_unique<Process>(argv, dir_ + "/server.out", dir_ + "/server.out");
  const std::string ready = dir_ + "/ready";
  // The wait also ends when the child exits, so a failed start does not cost the full 20 seconds.
  // Running() is asked again to tell the two cases apart; after a failure port_ stays 0 and ok()
  // is false.
  if (WaitFor([&] { return ::access(ready.c_str(), F_OK) == 0 || !proc_->Running(); },
              std::chrono::seconds(20)) &&
      proc_->Running()) {
    port_ = std::atoi(ReadFile(ready).c_str());
  }
  if (!ok()) std::fprintf(stderr, "the Bot API stand-in did not start:\n%s", Output().c_str());
}

std::string BotApiStandIn::BaseURL() const {
  return "https://" + address_ + ":" + std::to_string(port_);
}

std::string BotApiStandIn::Output() const { return ReadFile(dir_ + "/server.out"); }

// Writes mode and status together as one line, replacing the last one: status 429 in mode
// kHeadOnly gives "head 429". kNeverAnswer leaves the status out, but status_ keeps it for a later
// change of mode.
void BotApiStandIn::writeScript() const {
  const std::string status = std::to_string(status_);
  switch (mode_) {
    case Mode::kAnswer:
      return WriteFileAtomically(dir_ + "/control", "answer " + status + "\n");
    case Mode::kNeverAnswer:
      return WriteFileAtomically(dir_ + "/control", "never\n");
    case Mode::kHeadOnly:
      return WriteFileAtomically(dir_ + "/control", "head " + status + "\n");
  }
}

void BotApiStandIn::SetMode(Mode mode) {
  mode_ = mode;
  writeScript();
}

void BotApiStandIn::SetStatus(int status) {
  status_ = status;
  writeScript();
}

int BotApiStandIn::Connections() const {
  return static_cast<int>(ReadLines(dir_ + "/connections.log").size());
}

std::vector<BotApiStandIn::Request> BotApiStandIn::Requests() const {
  std::vector<Request> out;
  for (const std::string& line : ReadLines(dir_ + "/requests.log")) {
    if (auto r = parseRecord(line)) out.push_back(std::move(*r));
  }
  return out;
}

bool BotApiStandIn::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Requests().size() >= n; }, limit);
}

// Passing the same object twice is what tells the private constructor, which compares addresses,
// that server and client share a namespace.
BotApiInNetns::BotApiInNetns(const Netns& ns, const std::string& dir)
    : BotApiInNetns(ns, ns, "127.0.0.1", dir) {}

BotApiInNetns::BotApiInNetns(const Netns& serve_in, const Netns& client, const std::string& dir)
    : BotApiInNetns(serve_in, client, "0.0.0.0", dir) {}

BotApiInNetns::BotApiInNetns(const Netns& serve_in, const Netns& client, const std::string& host,
                             const std::string& dir)
    : ca_("vandrel e2e Bot API CA") {
  // What the client's programs see as /etc/ssl, and as /etc/hosts when the
  // server is theirs.
  if (&serve_in == &client) {
    client.WriteEtcFile("hosts", "127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n");
  }
  client.WriteEtcFile("ssl/certs/ca-certificates.crt", ca_.cert_pem());
  // The client's programs see this folder in place of /etc/ssl, so the machine's own OpenSSL
  // configuration is copied into it.
  client.WriteEtcFile("ssl/openssl.cnf", ReadFile("/etc/ssl/openssl.cnf"));
  // The certificate must come from ca_, whose root was installed above, and carry the name the
  // clients ask for, or they would refuse the connection.
  server_ = std::make_unique<BotApiStandIn>(
      ca_.Issue("api.telegram.org", {"api.telegram.org"}, {}),
      BotApiStandIn::Where{
          .address = host, .port = 443, .netns = &serve_in, .dir = dir + "/botapi"});
}

}  // namespace agent::testutil

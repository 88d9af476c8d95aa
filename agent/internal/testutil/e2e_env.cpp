/*
 * Runs the agent binary and its surroundings as child processes for end-to-end tests, then reads
 * back what they left in files. A typical run renders an AgentConfig to YAML, starts a
 * ControlPlane to learn its port, starts an AgentProcess, and polls log or output files until an
 * expected line shows up. Those files are the only channel: each query reads its file again and
 * considers complete lines only, so a line caught half written is picked up by a later poll. The
 * agent's log is checked strictly against a table of known events, while the SQLite readers turn
 * the agent's buffer and the control plane's store into the same row type so that the two can be
 * compared.
 */
#include "agent/internal/testutil/e2e_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/testutil/wait.h"

namespace agent::testutil {

using std::chrono::milliseconds;

namespace {

// Text after the last line feed is dropped: "a\nb" gives just "a", and "\n" gives one empty line.
// The polling callers rely on this to avoid parsing a cut-off port number or attribute.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;  // a last line without its line feed is still being written
}

// Distinct names for the files of several objects of one kind in one test.
int nextSerial() {
  // The counter is shared by the whole process and is atomic, so concurrent callers get different
  // numbers; the first one returned is 1.
  static std::atomic<int> serial{0};
  return ++serial;
}

// ---- log line parsing ----

struct Event {
  // The level and message are matched literally at the start of the text after the time stamp, and
  // the keys must match in number, spelling and order.
  const char* level;
  const char* message;
  std::vector<std::string> keys;
};

// Every event the agent logs, with its level and attribute keys in order.
const std::vector<Event>& events() {
  // A log call added to the agent, or one whose level, message or keys change, needs the same
  // change here; otherwise ParseLogLine marks its lines as malformed and ExpectWellFormed fails.
  static const std::vector<Event> kEvents = {
      {"INFO", "starting vandrel agent", {"version"}},
      {"ERROR", "loading config", {"error"}},
      {"ERROR", "opening local buffer", {"error"}},
      {"INFO", "vandrel agent stopped", {}},
      {"WARN", "dialing control plane failed, will retry", {"error"}},
      {"WARN", "registering with control plane failed, will retry", {"error"}},
      {"INFO", "registered with control plane", {}},
      {"INFO", "synced buffered samples", {"count"}},
      {"WARN", "sync failed, will retry", {"error", "samples_sent_before_failure"}},
      {"WARN", "icmp poll failed", {"device", "error"}},
      {"ERROR", "enqueue icmp sample failed", {"device", "error"}},
      {"WARN", "snmp poll failed", {"device", "error"}},
      {"ERROR", "enqueue snmp sample failed", {"device", "error"}},
      {"ERROR", "local alert failed", {"device", "error"}},
  };
  return kEvents;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the logger writes
}

// Packs a code point into one to four bytes, six bits per continuation byte. For example 0x20AC
// takes the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a quoted value starting at s[i] == '"'; advances i past the closing
// quote. Returns an explanation on failure.
std::string unquote(const std::string& s, std::size_t& i, std::string& out) {
  // An empty return value means success, so callers must test the returned text and not `out`,
  // which may hold a partial value after a failure.
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return "";
    // Control characters have to arrive as escapes. Bytes from 0x80 up pass through unchanged, so
    // UTF-8 text may stand in the quotes as it is.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "raw control byte in quoted value";
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the very last character has nothing to escape; leaving the loop reports it as
    // an unterminated value.
    if (i >= s.size()) break;
    const char e = s[i++];
    // The two strings are parallel: the character at index k of the first stands for the byte at
    // index k of the second, so 'n' at index 3 yields a line feed. Both must be edited together.
    static constexpr std::string_view kEscaped = "abfnrtv\\\"";
    static constexpr std::string_view kMeant = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t k = kEscaped.find(e); k != std::string_view::npos) {
      out += kMeant[k];
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::string("unknown escape \\") + e;
    // Checked before the digits are read, since the loop below indexes s[i + k] without a test of
    // its own.
    if (i + digits > s.size()) return "short escape";
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hexDigit(s[i + k]);
      if (d < 0) return "bad hex digit in escape";
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      appendUTF8(out, v);
    }
  }
  return "unterminated quoted value";
}

// Whether a value that is plain printable ASCII would need the quoted form.
bool asciiNeedsQuoting(const std::string& v) {
  // An empty value has to be written as "", because a bare `key=` would be indistinguishable from
  // a missing value.
  if (v.empty()) return true;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    // Answering true here lets the quoted form pass in ParseLogLine; the unquoted form passes
    // there because its check applies only to pure ASCII values.
    if (u >= 0x80) return true;  // may or may not; accept either form
    if (u <= 0x20 || c == '=' || c == '"') return true;
  }
  return false;
}

// ---- SQLite ----

struct Db {
  // Closes the connection on every return path. Statements must be finalized before this goes out
  // of scope, since sqlite3_close refuses to close a connection that still has one.
  sqlite3* db = nullptr;
  ~Db() {
    if (db != nullptr) sqlite3_close(db);
  }
};

// The query must select eight columns in the order id, device address, time, type, metric name,
// oid, value, unit, because they are read by position. Rows read before an error stay in `rows`,
// so the returned text decides whether the result is complete.
std::string readRows(sqlite3* db, const char* sql, std::vector<StoredSample>& rows) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  int rc;
  const auto text = [&](int col) {
    const unsigned char* t = sqlite3_column_text(stmt, col);
    // A NULL column comes back as a null pointer, from which a std::string must not be built; it
    // is read as an empty string instead.
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    StoredSample s;
    s.id = sqlite3_column_int64(stmt, 0);
    s.device_ip = text(1);
    s.collected_at = sqlite3_column_int64(stmt, 2);
    s.type = sqlite3_column_int64(stmt, 3);
    s.metric_name = text(4);
    s.oid = text(5);
    s.value = sqlite3_column_double(stmt, 6);
    s.unit = text(7);
    rows.push_back(std::move(s));
  }
  // The message is copied before the statement is finalized, as it belongs to the connection and a
  // later SQLite call may overwrite it.
  std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return err;
}

}  // namespace

// ---- the agent's log ----

std::string LogLine::Attr(const std::string& key) const {
  // Returns the first match. A missing key and an empty value both give "", so look at `attrs`
  // directly when the difference matters.
  for (const auto& [k, v] : attrs) {
    if (k == key) return v;
  }
  return "";
}

// Stops at the first deviation and keeps what was parsed until then. The message is set once the
// event is recognised, so a line with faulty attributes still has its message, while one with a
// bad time stamp has none.
LogLine ParseLogLine(const std::string& line) {
  LogLine out;
  out.raw = line;
  // "YYYY/MM/DD HH:MM:SS "
  static constexpr const char kShape[] = "dddd/dd/dd dd:dd:dd ";
  // The array size counts the terminating zero, so the shape is 20 characters long, including the
  // space after the seconds.
  if (line.size() < sizeof kShape - 1) {
    out.error = "too short for a time stamp";
    return out;
  }
  for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) {
      out.error = "time stamp does not have the form YYYY/MM/DD HH:MM:SS";
      return out;
    }
  }
  // The shape check has proved these positions to be digits, so std::stoi cannot throw here.
  const int month = std::stoi(line.substr(5, 2)), day = std::stoi(line.substr(8, 2));
  const int hour = std::stoi(line.substr(11, 2)), minute = std::stoi(line.substr(14, 2));
  const int second = std::stoi(line.substr(17, 2));
  // Second 60 is accepted for a leap second. The day is checked only against 31, not against the
  // length of the month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    out.error = "time stamp out of range";
    return out;
  }
  const std::string rest = line.substr(20);
  const Event* event = nullptr;
  for (const Event& e : events()) {
    const std::string head = std::string(e.level) + " " + e.message;
    // The message must be followed by a space or the end of the line, so that a longer word
    // beginning with the same letters is not taken for the event.
    if (rest.compare(0, head.size(), head) == 0 &&
        (rest.size() == head.size() || rest[head.size()] == ' ')) {
      event = &e;
    }
  }
  if (event == nullptr) {
    out.error = "not one of the agent's events (or wrong level)";
    return out;
  }
  out.level = event->level;
  out.message = event->message;
  // Now at the space before the first attribute, or at the end when there is none. For "INFO
  // synced buffered samples count=3" that is 4 + 1 + 23 = 28.
  std::size_t i = out.level.size() + 1 + out.message.size();
  while (i < rest.size()) {
    if (rest[i] != ' ') {
      out.error = "attributes must be separated by one space";
      return out;
    }
    ++i;
    const std::size_t eq = rest.find('=', i);
    if (eq == std::string::npos) {
      out.error = "attribute without '='";
      return out;
    }
    const std::string key = rest.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      if (std::string err = unquote(rest, i, value); !err.empty()) {
        out.error = err;
        return out;
      }
      // Quotes are accepted only where the value calls for them: count="3" is an error, while
      // error="timed out" is right because of the space.
      if (!asciiNeedsQuoting(value)) {
        out.error = "value of " + key + " quoted without need";
        return out;
      }
    } else {
      // For the last attribute find returns npos, which std::min turns into the end of the line.
      const std::size_t end = std::min(rest.find(' ', i), rest.size());
      value = rest.substr(i, end - i);
      i = end;
      // Catches what the unquoted form may not hold: an empty value, a control character, '=' or
      // '"'. A space cannot occur here, because it ended the value.
      if (asciiNeedsQuoting(value) && std::all_of(value.begin(), value.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80;
          })) {
        out.error = "value of " + key + " needs quoting";
        return out;
      }
    }
    out.attrs.emplace_back(key, value);
  }
  std::vector<std::string> keys;
  for (const auto& a : out.attrs) keys.push_back(a.first);
  // Comparing the vectors catches missing, extra, repeated and reordered keys at once.
  if (keys != event->keys) out.error = "attribute keys differ from those of the event";
  return out;
}

std::string AgentLog::Text() const { return ReadFile(path_); }

std::vector<LogLine> AgentLog::Lines() const {
  std::vector<LogLine> out;
  for (const std::string& l : splitLines(Text())) out.push_back(ParseLogLine(l));
  return out;
}

// Goes by the message alone, so lines with malformed attributes are included, and so they count in
// Count and WaitFor; only ExpectWellFormed looks at `error`.
std::vector<LogLine> AgentLog::WithMessage(const std::string& message) const {
  std::vector<LogLine> out;
  for (LogLine& l : Lines()) {
    if (l.message == message) out.push_back(std::move(l));
  }
  return out;
}

// Each attempt reads and parses the whole file again. The count covers the whole run, so to wait
// for one more line pass the present count plus one. The qualified name is needed because the
// member hides the free function.
bool AgentLog::WaitFor(const std::string& message, std::size_t n, milliseconds timeout) const {
  return testutil::WaitFor([&] { return Count(message) >= n; }, timeout);
}

void AgentLog::ExpectWellFormed() const {
  const std::string text = Text();
  for (const char* report : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer",
                             "UndefinedBehaviorSanitizer", "runtime error:"}) {
    // Searched in the raw text, so that a report is named as such and is found even in an
    // unterminated last line.
    EXPECT_EQ(text.find(report), std::string::npos) << "sanitizer report in the agent's output:\n"
                                                    << text;
  }
  if (!text.empty()) {
    // Lines() leaves out an unterminated tail, so it has to be checked here. Call this once the
    // agent has exited, or a line still being written may fail the test.
    EXPECT_EQ(text.back(), '\n') << "last line unterminated:\n" << text;
  }
  for (const LogLine& l : Lines()) {
    EXPECT_EQ(l.error, "") << "malformed log line: " << l.raw;
  }
}

// ---- configuration ----

namespace {
// Escapes only the quote and the backslash: a"b becomes "a\"b". Other characters, line feeds
// included, are copied as they are.
std::string yamlQuote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

void AgentConfig::UseControlPlane(const TlsFiles& tls, const std::string& control_plane_address) {
  address = control_plane_address;
  ca_cert = tls.ca();
  client_cert = tls.client_cert();
  client_key = tls.client_key();
}

AgentConfig MakeAgentConfig(const TlsFiles& tls, const std::string& address,
                            std::vector<DeviceConfig> devices, const std::string& poll_interval,
                            const std::string& buffer_path) {
  AgentConfig cfg;
  cfg.UseControlPlane(tls, address);
  cfg.devices = std::move(devices);
  cfg.poll_interval = poll_interval;
  cfg.buffer_path = buffer_path;
  return cfg;
}

// Every string is quoted except poll_interval, which goes in verbatim and so must be valid YAML by
// itself. With no devices the `devices` key is left out altogether rather than written as an empty
// list.
std::string AgentConfig::YAML() const {
  std::ostringstream y;
  y << "tenant_id: " << yamlQuote(tenant_id) << "\n"
    << "agent_id: " << yamlQuote(agent_id) << "\n"
    << "hostname: " << yamlQuote(hostname) << "\n"
    << "poll_interval: " << poll_interval << "\n"
    << "control_plane:\n"
    << "  address: " << yamlQuote(address) << "\n"
    << "  tls:\n"
    << "    ca_cert: " << yamlQuote(ca_cert) << "\n"
    << "    client_cert: " << yamlQuote(client_cert) << "\n"
    << "    client_key: " << yamlQuote(client_key) << "\n";
  if (!devices.empty()) {
    y << "devices:\n";
    for (const DeviceConfig& d : devices) {
      y << "  - ip: " << yamlQuote(d.ip) << "\n"
        << "    vendor: \"e2e\"\n"
        << "    snmp_community: " << yamlQuote(d.community) << "\n";
      if (d.port != 0) y << "    snmp_port: " << d.port << "\n";
    }
  }
  y << "alerting:\n"
    << "  telegram:\n"
    << "    enabled: " << (telegram_enabled ? "true" : "false") << "\n"
    << "    bot_token: " << yamlQuote(bot_token) << "\n"
    << "    chat_id: " << yamlQuote(chat_id) << "\n"
    << "buffer:\n"
    << "  path: " << yamlQuote(buffer_path) << "\n";
  return y.str();
}

// ---- the agent ----

AgentProcess::AgentProcess(const std::string& binary, const std::string& config_path,
                           const std::string& dir, const std::string& netns,
                           const std::string& stderr_path)
    : log_path_(!stderr_path.empty()
                    ? stderr_path
                    : dir + "/agent-stderr-" + std::to_string(nextSerial()) + ".log"),
      log_(log_path_) {
  // log_path_ is declared before log_, so both are set from the finished path by now. Agents
  // started in the same directory get separate numbered error files but name the same standard
  // output file.
  proc_ = std::make_unique<Process>(ExecIn(netns, {binary, "-config", config_path}),
                                    dir + "/agent-stdout.log", log_path_, dir);
}

namespace {

// Whether the main thread of `pid` blocks SIGINT and SIGTERM.
bool blocksStopSignals(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    // The mask is hexadecimal with signal n at bit n - 1. SIGINT (2) gives 0x2 and SIGTERM (15)
    // gives 0x4000, so both bits of 0x4002 must be set.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    return (mask & stop) == stop;
  }
  return false;
}

// Whether the main thread of `pid` blocks SIGINT and SIGTERM and one of its
// threads waits for a signal (the agent's signal watch in sigwait). The mask
// alone is not enough: a sanitizer runtime blocks signals for a moment here
// and there before main() has got that far.
bool catchesStopSignals(pid_t pid) {
  if (!blocksStopSignals(pid)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // The error code keeps a process that has just exited from raising an exception when its
  // directory is opened; the loop is then empty and the answer is false.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    // The first field is the number of the system call the thread is in, as
    // the kernel numbers it. An agent built for another processor and run
    // under user-mode emulation is in the machine's own rt_sigtimedwait,
    // whose number is not this program's SYS_rt_sigtimedwait: there the
    // kernel function the thread sleeps in names the wait.
    const std::string call = ReadFile(task.path().string() + "/syscall");
    // The space after the number makes the match exact: on x86-64, where the call is 128, a bare
    // prefix would also match 1280.
    if (call.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0) return true;
    if (ReadFile(task.path().string() + "/wchan").rfind("do_sigtimedwait", 0) == 0) return true;
  }
  return false;
}

}  // namespace

bool AgentProcess::WaitUntilCatchingSignals(milliseconds timeout) {
  // The condition also ends on exit, so that a crashed agent does not use up the whole timeout;
  // the Running() test afterwards turns that case into false.
  return testutil::WaitFor([&] { return !proc_->Running() || catchesStopSignals(proc_->pid()); },
                           timeout) &&
         proc_->Running();
}

bool AgentProcess::WaitUntilBlockingStopSignals(milliseconds timeout) {
  return testutil::WaitFor(
             [&] {
               // Requiring a complete log line first rules out the brief blocking by a sanitizer
               // runtime before main(), which the mask alone would not tell apart.
               return !proc_->Running() ||
                      (!log_.Lines().empty() && blocksStopSignals(proc_->pid()));
             },
             timeout) &&
         proc_->Running();
}

// Sent before the agent has blocked SIGTERM, the signal may simply end it; wait with one of the
// two functions above first when a clean stop is being tested.
std::optional<int> AgentProcess::Stop(milliseconds timeout) {
  proc_->Signal(SIGTERM);
  return proc_->Wait(timeout);
}

// ---- control plane ----

ControlPlane::ControlPlane(const TlsFiles& tls, std::string db_path, std::string out_path,
                           std::vector<std::string> extra_args, int port, const std::string& netns,
                           std::string host)
    : out_path_(std::move(out_path)), host_(std::move(host)) {
  std::vector<std::string> argv = {VANDREL_CONTROLPLANE_BIN,
                                   "--listen",
                                   host_ + ":" + std::to_string(port),
                                   "--ca",
                                   tls.ca(),
                                   "--cert",
                                   tls.server_cert(),
                                   "--key",
                                   tls.server_key(),
                                   "--db",
                                   db_path};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // A restart may reuse the same output path. A "listening on" line left by the earlier run would
  // end the wait below at once with the old port.
  std::filesystem::remove(out_path_);
  proc_ = std::make_unique<Process>(ExecIn(netns, argv), out_path_, out_path_ + ".stderr");
  const std::string prefix = "listening on " + host_ + ":";
  testutil::WaitFor(
      [&] {
        for (const std::string& l : OutputLines()) {
          if (l.rfind(prefix, 0) == 0) {
            port_ = std::stoi(l.substr(prefix.size()));
            return true;
          }
        }
        // Ends the wait early when the program has exited; port_ then stays 0 and ok() is false.
        return !proc_->Running();
      },
      milliseconds(30000));
}

std::vector<std::string> ControlPlane::OutputLines() const {
  return splitLines(ReadFile(out_path_));
}

std::size_t ControlPlane::Count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const std::string& l : OutputLines()) {
    if (l.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

bool ControlPlane::WaitFor(const std::string& prefix, std::size_t n, milliseconds timeout) const {
  return testutil::WaitFor([&] { return Count(prefix) >= n; }, timeout);
}

std::optional<int> ControlPlane::Stop() {
  proc_->Signal(SIGTERM);
  return proc_->Wait(milliseconds(20000));
}

// Waits for the exit after the signal, so that a restart on the same port and database does not
// run into the old process.
void ControlPlane::Kill() {
  proc_->Signal(SIGKILL);
  proc_->Wait(milliseconds(20000));
}

// ---- Bot API stand-in ----

BotApiStandIn::BotApiStandIn(const Netns& ns, const std::string& dir)
    : BotApiStandIn(ns, ns, "127.0.0.1", dir) {}

// Binds to every address because the client lives in another namespace and reaches the server over
// the network, not over its own loopback.
BotApiStandIn::BotApiStandIn(const Netns& serve_in, const Netns& client, const std::string& dir)
    : BotApiStandIn(serve_in, client, "0.0.0.0", dir) {}

BotApiStandIn::BotApiStandIn(const Netns& serve_in, const Netns& client, const std::string& host,
                             const std::string& dir)
    : dir_(dir + "/botapi"), ca_("vandrel e2e Bot API CA") {
  std::filesystem::create_directories(dir_);
  // The name in the certificate must be the host name that the client dials, or its TLS
  // verification fails.
  const CertPair leaf = ca_.Issue("api.telegram.org", {"api.telegram.org"}, {});
  WriteFileAtomically(dir_ + "/server.pem", leaf.cert_pem);
  WriteFileAtomically(dir_ + "/server-key.pem", leaf.key_pem);

  // What the client's programs see as /etc/ssl, and as /etc/hosts when the
  // server is theirs.
  if (&serve_in == &client) {
    // The references are compared by address, so this applies when both arguments are the same
    // Netns object, as the one-namespace constructor passes it. Otherwise the client's own hosts
    // file decides where the name leads.
    client.WriteEtcFile("hosts", "127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n");
  }
  client.WriteEtcFile("ssl/certs/ca-certificates.crt", ca_.cert_pem());
  client.WriteEtcFile("ssl/openssl.cnf", ReadFile("/etc/ssl/openssl.cnf"));

  proc_ = std::make_unique<Process>(
      serve_in.Exec({"/usr/bin/python3", VANDREL_BOTAPI_STANDIN, dir_ + "/server.pem",
                     dir_ + "/server-key.pem", host, "--record", dir_ + "/requests.log", "--ready",
                     dir_ + "/ready"}),
      dir_ + "/server.out", dir_ + "/server.out");
  // Waits for the file the server was told to create by --ready, or for its exit; the Running()
  // test afterwards keeps ready_ false in the second case.
  ready_ = testutil::WaitFor(
               [&] { return ::access((dir_ + "/ready").c_str(), F_OK) == 0 || !proc_->Running(); },
               milliseconds(20000)) &&
           proc_->Running();
}

// Each record is path, content type and hex body, separated by tabs; the hex keeps line feeds and
// tabs in a body from breaking the record. A body field of 6869 decodes to "hi".
std::vector<BotApiStandIn::Request> BotApiStandIn::Requests() const {
  std::vector<Request> out;
  for (const std::string& line : splitLines(ReadFile(dir_ + "/requests.log"))) {
    const std::size_t t1 = line.find('\t');
    // Without a first tab, t1 + 1 wraps round to 0 and this search fails too, so testing both
    // results afterwards is enough.
    const std::size_t t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    Request r{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), ""};
    const std::string hex = line.substr(t2 + 1);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      r.body += static_cast<char>(hexDigit(hex[i]) * 16 + hexDigit(hex[i + 1]));
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool BotApiStandIn::WaitForRequests(std::size_t n, milliseconds timeout) const {
  return testutil::WaitFor([&] { return Requests().size() >= n; }, timeout);
}

// ---- tmpfs ----

TmpfsMount::TmpfsMount(std::string dir, const std::string& size) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  const std::string options = "size=" + size + ",mode=0700";
  // Mounting takes privileges; on failure the directory remains an ordinary one on its parent
  // filesystem, so check ok() before filling it up.
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // A plain unmount fails while something still has a file open there. The lazy one then detaches
  // the directory at once and lets the kernel release the mount when the last user is gone.
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

// Returns -1 when the file cannot be opened. The file is left in place, so deleting it is how a
// test makes room again.
std::int64_t FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::int64_t total = 0;
  const std::vector<char> zeros(64 * 1024, 0);
  // A large write can fail where a smaller one still fits, so each failure moves on to an eighth
  // of the size: 65536, 8192, 1024, 128, 16, 2, then 0 ends the loop. Short writes count with the
  // bytes they wrote.
  for (std::size_t chunk = zeros.size(); chunk > 0; chunk /= 8) {
    for (;;) {
      const ssize_t n = ::write(fd, zeros.data(), chunk);
      if (n <= 0) break;
      total += n;
    }
  }
  ::close(fd);
  return total;
}

// ---- databases ----

namespace {

// Opens the database at `path` with `flags`, waiting up to 5 s for a lock;
// the reason on failure, empty on success.
std::string openDb(const std::string& path, int flags, Db& db) {
  // A failed open usually still yields a handle, which carries the error message and must be
  // closed; Db does that. The handle is null only when SQLite could not allocate it.
  if (sqlite3_open_v2(path.c_str(), &db.db, flags, nullptr) != SQLITE_OK) {
    return "opening " + path + ": " + (db.db ? sqlite3_errmsg(db.db) : "out of memory");
  }
  sqlite3_busy_timeout(db.db, 5000);
  return "";
}

}  // namespace

BufferContents ReadBuffer(const std::string& path) {
  BufferContents out;
  Db db;
  // Without the create flag a missing file is reported as an error instead of becoming a new,
  // empty database.
  out.error = openDb(path, SQLITE_OPEN_READWRITE, db);
  if (!out.error.empty()) return out;
  out.error = readRows(db.db,
                       "SELECT id, device_ip, collected_at, metric_type, metric_name, oid, value,"
                       " unit FROM pending_metrics ORDER BY id",
                       out.rows);
  if (!out.error.empty()) return out;
  sqlite3_stmt* stmt = nullptr;
  // No sequence row (or table) yet when nothing was ever inserted.
  if (sqlite3_prepare_v2(db.db, "SELECT seq FROM sqlite_sequence WHERE name = 'pending_metrics'",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    // The sequence keeps its value when rows are deleted: after 120 inserts that were all removed
    // again, `rows` is empty and highest_id is 120.
    if (sqlite3_step(stmt) == SQLITE_ROW) out.highest_id = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  out.ok = true;
  return out;
}

bool WriteBacklog(const std::string& path, int rows) {
  {
    // The buffer makes its own file; the rows then go in by hand, in one
    // transaction rather than one per sample.
    auto buf = buffer::Buffer::Open(path);
    // The buffer object is destroyed at the end of this block, before the direct connection below
    // opens the same file.
    if (!buf) return false;
  }
  Db db;
  if (!openDb(path, SQLITE_OPEN_READWRITE, db).empty()) return false;
  sqlite3_stmt* stmt = nullptr;
  // Only the value differs between rows, running from 0 to rows - 1. As it is part of
  // StoredSample::Key(), the samples still count as distinct.
  if (sqlite3_exec(db.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.db,
                         "INSERT INTO pending_metrics (device_ip, collected_at, metric_type, "
                         "metric_name, oid, value, unit) VALUES ('10.0.0.1', 1700000000, 1, "
                         "'ifInOctets.1', '1.3.6.1.2.1.2.2.1.10.1', ?, 'bytes')",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  bool ok = true;
  for (int i = 0; i < rows && ok; ++i) {
    // A statement that has been stepped must be reset before a new value can be bound to it.
    sqlite3_reset(stmt);
    sqlite3_bind_double(stmt, 1, i);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  // When an insert failed, COMMIT is skipped and closing the connection rolls the transaction
  // back, so the file holds either the whole backlog or none of it.
  return ok && sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rows come in insertion order with the batch id as their id, and repeated deliveries are kept, so
// comparing the size of `rows` with that of Distinct() shows duplicates.
Received ReadReceived(const std::string& path) {
  Received out;
  Db db;
  out.error = openDb(path, SQLITE_OPEN_READONLY, db);
  if (!out.error.empty()) return out;
  out.error = readRows(db.db,
                       "SELECT batch_id, device_ip, collected_at, type, metric_name, oid, value,"
                       " unit FROM received_samples ORDER BY rowid",
                       out.rows);
  out.ok = out.error.empty();
  return out;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace agent::testutil

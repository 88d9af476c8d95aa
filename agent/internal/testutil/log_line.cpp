/*
 * Parses one log line strictly and reports the first deviation from the expected format.
 * ParseLogLine checks the time stamp, finds the level and message in a fixed table of events, then
 * walks the attributes with one index that unquote() also advances. Values are decoded and checked
 * for being quoted exactly when needed, and the keys are compared with the table last. A failure
 * leaves the fields parsed so far in place and sets `error`, so callers look at that first.
 */
#include "agent/internal/testutil/log_line.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace agent::testutil {

namespace {

struct Event {
  const char* level;
  const char* message;
  std::vector<std::string> keys;
};

// Every event the agent logs, with its level and attribute keys in order.
const std::vector<Event>& events() {
  // A test that meets a new event, level or key order fails until this table has it too. No entry
  // here is another entry plus a space and more text, so at most one can match a line.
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

// Picks the length of the sequence by the size of the code point. For example 0xE9 takes two
// bytes: 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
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
  // Steps over the opening quote; from here on `i` is the next unread byte.
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return "";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "raw control byte in quoted value";
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) break;
    const char e = s[i++];
    // The two strings run in parallel: the letter at index k of the first stands for the byte at
    // index k of the second, so an addition must go into both at the same place.
    static constexpr std::string_view kEscaped = "abfnrtv\\\"";
    static constexpr std::string_view kMeant = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t k = kEscaped.find(e); k != std::string_view::npos) {
      out += kMeant[k];
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::string("unknown escape \\") + e;
    // Checked before the loop, which reads s[i + k] without a bounds check of its own.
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
  if (v.empty()) return true;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;  // may or may not; accept either form
    if (u <= 0x20 || c == '=' || c == '"') return true;
  }
  return false;
}

}  // namespace

std::string LogLine::Attr(const std::string& key) const {
  for (const auto& [k, v] : attrs) {
    // The first match wins. An absent key and an empty value both give "", so a test that must
    // tell them apart looks at `attrs`.
    if (k == key) return v;
  }
  return "";
}

LogLine ParseLogLine(const std::string& line) {
  LogLine out;
  out.raw = line;
  // "YYYY/MM/DD HH:MM:SS "
  static constexpr const char kShape[] = "dddd/dd/dd dd:dd:dd ";
  // sizeof counts the terminating zero, so this asks for the 20 characters of the stamp with its
  // trailing space.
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
  // The shape check has already proved these positions to be digits, so stoi cannot throw.
  const int month = std::stoi(line.substr(5, 2)), day = std::stoi(line.substr(8, 2));
  const int hour = std::stoi(line.substr(11, 2)), minute = std::stoi(line.substr(14, 2));
  const int second = std::stoi(line.substr(17, 2));
  // Second 60 is let through, as a leap second may show it.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    out.error = "time stamp out of range";
    return out;
  }
  const std::string rest = line.substr(20);
  const Event* event = nullptr;
  for (const Event& e : events()) {
    const std::string head = std::string(e.level) + " " + e.message;
    // The head must end the line or be followed by a space; otherwise "WARN icmp poll failedX"
    // would pass as the event "icmp poll failed".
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
  // Index just past the message: for "WARN icmp poll failed" it is 4 + 1 + 16 = 21.
  std::size_t i = out.level.size() + 1 + out.message.size();
  while (i < rest.size()) {
    // Each round starts at the separator. This catches text stuck to a closing quote, as in
    // error="a b"x.
    if (rest[i] != ' ') {
      out.error = "attributes must be separated by one space";
      return out;
    }
    ++i;
    const std::size_t eq = rest.find('=', i);
    // A trailing space at the end of the line also ends up here, since no key follows it.
    if (eq == std::string::npos) {
      out.error = "attribute without '='";
      return out;
    }
    // With two spaces in a row the second becomes part of the key, and the key comparison at the
    // end rejects the line.
    const std::string key = rest.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      if (std::string err = unquote(rest, i, value); !err.empty()) {
        out.error = err;
        return out;
      }
      if (!asciiNeedsQuoting(value)) {
        out.error = "value of " + key + " quoted without need";
        return out;
      }
    } else {
      // find gives npos for the last attribute; the minimum turns that into the end of the line.
      const std::size_t end = std::min(rest.find(' ', i), rest.size());
      value = rest.substr(i, end - i);
      i = end;
      // Only pure ASCII values are judged, as a value with other bytes is accepted in either form.
      // A bare `error=` fails here: an empty value has to be written as "".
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
  // Compares whole lists, so a missing, extra, repeated or reordered key is an error.
  if (keys != event->keys) out.error = "attribute keys differ from those of the event";
  return out;
}

}  // namespace agent::testutil

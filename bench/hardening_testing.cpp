/*
 * Supplies fixtures for the benches: a scripted SNMP agent on loopback, and a buffer database
 * prefilled with rows. The two are independent; the second goes through SQLite directly, so its
 * SQL must match the buffer's schema.
 */
#include "bench/hardening_testing.h"

#include <sqlite3.h>

#include "agent/internal/buffer/sqlite.h"
#include "bench/common.h"

namespace vbench {

std::unique_ptr<agent::collector::ScriptedResponder> StartSnmpResponder() {
  using agent::collector::ScriptedResponder;
  using agent::collector::Variable;
  auto started = ScriptedResponder::Start(
      "127.0.0.1", [](const std::vector<agent::collector::Message>& requests) {
        const auto& request = requests.back();
        std::vector<Variable> vars;
        // Values start at the number of messages passed in, so three variables get 1, 2, 3 for one
        // message and 2, 3, 4 for two.
        std::uint64_t n = requests.size();
        for (const auto& v : request.Variables) {
          Variable out;
          out.Name = v.Name;
          out.Type = v.Name.find("1.3.6.1.2.1.1.3.0") != std::string::npos
                         ? agent::collector::kTagTimeTicks
                         : agent::collector::kTagCounter32;
          out.Uint = n++;
          vars.push_back(out);
        }
        return std::vector<ScriptedResponder::Datagram>{
            ScriptedResponder::Encode(ScriptedResponder::Answer(request, vars))};
      });
  // A failed start yields null, so callers must check the pointer.
  if (!started) return nullptr;
  return std::move(started).value();
}

void WriteBacklog(const std::string& path, int rows) {
  {
    // The scope destroys this buffer before the raw connection opens; the insert needs
    // pending_metrics to exist already.
    auto buf = agent::buffer::Buffer::Open(path);
    if (!buf) Fail(buf.error().Message());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("cannot open " + path);
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO pending_metrics (device_ip, collected_at, metric_type, "
                     "metric_name, oid, value, unit) VALUES ('10.0.0.1', 1700000000, 1, "
                     "'ifInOctets.1', '1.3.6.1.2.1.2.2.1.10.1', ?, 'bytes')",
                     -1, &stmt, nullptr);
  for (int i = 0; i < rows; ++i) {
    // SQLite rejects binding to a stepped statement until it is reset.
    sqlite3_reset(stmt);
    sqlite3_bind_double(stmt, 1, i);
    if (sqlite3_step(stmt) != SQLITE_DONE) Fail("backlog insert failed");
  }
  // An unfinalized statement would make sqlite3_close return SQLITE_BUSY.
  sqlite3_finalize(stmt);
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("backlog commit");
  sqlite3_close(db);
}

}  // namespace vbench

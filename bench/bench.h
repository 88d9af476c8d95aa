// The figures of the benchmark program, one function per subcommand of
// vandrel_bench (bench/main.cpp). Each prints FIGURE and NOTE lines.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/buffer/sample.h"

namespace agent::testutil {
class TlsFiles;
}

namespace vbench {

// The buffer's table and statements on a bare SQLite connection, opened with
// the store's flags: one prepare, bind, step and finalize per insert; the
// drain's SELECT of the oldest rows, and its DELETE of one id at a time in
// one transaction. Closes the connection when it goes.
class BareStore {
 public:
  explicit BareStore(const std::string& path);
  void Insert(const agent::buffer::Sample& s);
  void Select(std::int64_t limit, std::vector<agent::buffer::QueuedSample>* rows);
  void Delete(const std::vector<std::int64_t>& ids);
  sqlite3* db() const { return conn_.get(); }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn_{nullptr, sqlite3_close};
};

// A buffer file at `path` holding `n` rows as the poll task writes them (one
// ICMP and three SNMP samples per device and cycle, 100 devices), written in
// one transaction.
void MakeBacklog(const std::string& path, std::int64_t n);

// Seconds that the drain of the buffer file `backlog` takes through bare
// SQLite (on a copy at `work`) plus a bare stream to `address`.
double DrainFloorSeconds(const agent::testutil::TlsFiles& certs, const std::string& address,
                         const std::string& backlog, const std::string& work, std::int64_t rows);

int Enqueue(const std::vector<std::string>& args);
int EnqueueLoop(const std::vector<std::string>& args);
int Drain(const std::vector<std::string>& args);
int Footprint(const std::vector<std::string>& args);
int PollCpu(const std::vector<std::string>& args);
int PollCpuInstructions(const std::vector<std::string>& args);
int InsertFloor(const std::vector<std::string>& args);
int Start(const std::vector<std::string>& args);
int IcmpAccuracy(const std::vector<std::string>& args);
int IcmpFanout(const std::vector<std::string>& args);
int Scale(const std::vector<std::string>& args);
int Backlog(const std::vector<std::string>& args);
int Soak(const std::vector<std::string>& args);
int SNMPv3(const std::vector<std::string>& args);

// Paths of the programs under test, from the build.
std::string AgentBinary();  // target agent
// This tree's agent (target agent) and the option of a 2 s sync period.
std::vector<std::string> FastSyncAgentCommand();
std::string BareClientBinary();     // vandrel_bench_bare_client
std::string StartBaselineBinary();  // vandrel_bench_start_baseline
std::string SelfBinary();           // this program

}  // namespace vbench

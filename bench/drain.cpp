// Drain: a backlog of 100,000 samples drained by sync::Client::DrainOnce to
// the reference control plane (the program, in a process of its own, storing
// nothing) over mutual TLS on loopback, in passes bounded by the sync loop's
// 20-second deadline, against its floor measured in the same run: the same
// loop written by hand in lock step, read, send, acknowledge, delete, one
// batch in flight, on bare SQLite (the same statements, 200 rows at a time,
// the SELECT prepared for each read, the store's open flags) and a bare
// generated stub over its own mutual-TLS channel, each step timed. The drain
// must run those steps strictly in turn, so this loop is what it can at best
// be.
// For information, the sum of the parts run alone: the statements alone
// through bare SQLite, then the same 200-sample batch round trips (Write,
// Read of the ack) on one StreamMetrics stream with batches built
// beforehand, the limit that only overlapping the steps could approach.
#include <grpcpp/grpcpp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/buffer/sqlite.h"
#include "agent/internal/config/config.h"
#include "agent/internal/hostid/hostid.h"
#include "agent/internal/sync/client.h"
#include "agent/internal/testutil/in_process_control_plane.h"
#include "agent/internal/testutil/stored_samples.h"
#include "agent/internal/version/version.h"
#include "bench/bench.h"
#include "bench/common.h"
#include "telemetry/v1/telemetry.grpc.pb.h"

namespace vbench {

namespace {

constexpr std::int64_t kBatch = 200;

// The scheduler's counts for the calling thread, on which every timed loop
// runs (the agent's drain reads its own socket on it): moves to another CPU
// and switches away from the CPU. Zero where the kernel does not publish them.
struct Sched {
  double migrations = 0;
  double switches = 0;
};

Sched threadSched() {
  Sched s;
  std::ifstream in("/proc/thread-self/sched");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, line.find_first_of(" \t"));
    if (key == "se.nr_migrations") s.migrations = std::stod(line.substr(colon + 1));
    if (key == "nr_switches") s.switches = std::stod(line.substr(colon + 1));
  }
  return s;
}

// Wall-clock and process CPU seconds of one timed section, with the
// scheduler's counts for the thread that ran it.
struct Span {
  double wall = 0;
  double cpu = 0;
  Sched sched;
};

class Timer {
 public:
  Timer() : start_(Clock::now()), cpu_(ProcessCpuSeconds()), sched_(threadSched()) {}
  Span Stop() const {
    const Sched now = threadSched();
    return {Seconds(Clock::now() - start_),
            ProcessCpuSeconds() - cpu_,
            {now.migrations - sched_.migrations, now.switches - sched_.switches}};
  }

 private:
  Clock::time_point start_;
  double cpu_;
  Sched sched_;
};

}  // namespace

void MakeBacklog(const std::string& path, std::int64_t n) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  static const char* const kOIDs[][3] = {
      {"icmp_rtt_ms", "", "ms"},
      {"sysUpTime", "1.3.6.1.2.1.1.3.0", "ticks"},
      {"ifInOctets.1", "1.3.6.1.2.1.2.2.1.10.1", "bytes"},
      {"ifOutOctets.1", "1.3.6.1.2.1.2.2.1.16.1", "bytes"},
  };
  const std::string err = agent::testutil::WriteBacklog(path, n, [&](std::int64_t i) {
    const int kind = static_cast<int>(i % 4);
    agent::buffer::Sample s;
    s.DeviceIP = "10.0.0." + std::to_string(1 + (i / 4) % 100);
    s.CollectedAt = now;
    s.Type = kind == 0 ? agent::buffer::kMetricTypeICMP : agent::buffer::kMetricTypeSNMP;
    s.MetricName = kOIDs[kind][0];
    s.OID = kOIDs[kind][1];
    s.Unit = kOIDs[kind][2];
    s.Value = kind == 0 ? 0.123 : 1e6 + static_cast<double>(i);
    return s;
  });
  if (!err.empty()) Fail("writing the backlog: " + err);
}

namespace {

// Writes out every dirty page before a timed section, so that no side pays
// for the copy of its buffer file or for the writes of the side before it.
void settleDisk() { ::sync(); }

std::shared_ptr<agent::buffer::Buffer> openCopy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  auto buf = agent::buffer::Buffer::Open(to);
  if (!buf.ok()) Fail(buf.error().Message());
  return *buf;
}

telemetry::v1::AgentIdentity identity() {
  telemetry::v1::AgentIdentity id;
  id.set_tenant_id("bench-tenant");
  id.set_agent_id("bench-agent");
  id.set_agent_version(agent::version::Version);
  id.set_hostname("bench-host");
  id.set_machine_id(agent::hostid::Get());
  return id;
}

void addSample(telemetry::v1::MetricBatch& batch, const agent::buffer::QueuedSample& row) {
  auto* s = batch.add_samples();
  s->set_device_ip(row.DeviceIP);
  s->mutable_collected_at()->set_seconds(
      std::chrono::floor<std::chrono::seconds>(row.CollectedAt.time_since_epoch()).count());
  s->set_type(static_cast<telemetry::v1::MetricType>(row.Type));
  s->set_metric_name(row.MetricName);
  s->set_oid(row.OID);
  s->set_value(row.Value);
  s->set_unit(row.Unit);
}

// Every batch the drain will send, built from the backlog's rows.
std::vector<telemetry::v1::MetricBatch> buildBatches(const std::string& backlog,
                                                     const std::string& scratch) {
  auto buf = openCopy(backlog, scratch);
  std::vector<agent::buffer::QueuedSample> rows;
  if (auto err = buf->Pending(agent::base::Context::Background(), -1, &rows); !err.ok())
    Fail(err.Message());
  std::vector<telemetry::v1::MetricBatch> batches;
  for (std::size_t i = 0; i < rows.size(); i += kBatch) {
    telemetry::v1::MetricBatch batch;
    *batch.mutable_agent() = identity();
    const std::size_t end = std::min(rows.size(), i + kBatch);
    batch.set_batch_id(rows[end - 1].ID);
    for (std::size_t j = i; j < end; ++j) {
      addSample(batch, rows[j]);
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The agent's drain as its sync loop runs it: passes of DrainOnce, each under
// a 20-second deadline, until the backlog is gone. *passes gets their number.
Span timeAgent(const TlsFiles& certs, const std::string& address, const std::string& backlog,
               const std::string& work, std::int64_t expect, int* passes = nullptr) {
  auto buf = openCopy(backlog, work);
  auto client = agent::sync::Client::Dial(agent::testutil::ClientConfig(certs, address));
  if (!client.ok()) Fail(client.error().Message());
  const auto background = agent::base::Context::Background();
  if (auto err =
          (*client)->Register(agent::base::ScopedContext(background, std::chrono::seconds(10)));
      !err.ok()) {
    Fail(err.Message());
  }
  std::int64_t total = 0;
  int pass = 0;
  settleDisk();
  const Timer timer;
  for (; pass < 100 && total < expect; ++pass) {
    const agent::base::ScopedContext ctx(background, std::chrono::seconds(20));
    auto [count, err] = (*client)->DrainOnce(ctx, *buf);
    // A pass that ran into its deadline has sent what it could.
    if (!err.ok() && !err.Is(agent::base::ErrorKind::kDeadlineExceeded))
      Fail("drain: " + err.Message());
    total += count;
  }
  const Span t = timer.Stop();
  (*client)->Close();
  if (total != expect) Fail("drained " + std::to_string(total) + " samples");
  if (passes != nullptr) *passes = pass;
  return t;
}

// The statements alone through the bare SQLite C API.
Span timeBareSql(const std::string& backlog, const std::string& work, std::int64_t expect) {
  std::filesystem::copy_file(backlog, work, std::filesystem::copy_options::overwrite_existing);
  BareStore store(work);
  std::vector<agent::buffer::QueuedSample> rows;
  std::vector<std::int64_t> ids;
  std::int64_t total = 0;
  settleDisk();
  const Timer timer;
  for (std::int64_t i = 0; i <= expect / kBatch + 1; ++i) {
    store.Select(kBatch, &rows);
    if (rows.empty()) break;
    ids.clear();
    for (const auto& r : rows) ids.push_back(r.ID);
    store.Delete(ids);
    total += static_cast<std::int64_t>(rows.size());
  }
  const Span t = timer.Stop();
  if (total != expect) Fail("bare SQLite part moved " + std::to_string(total) + " samples");
  return t;
}

std::unique_ptr<telemetry::v1::TelemetryService::Stub> bareStub(const TlsFiles& certs,
                                                                const std::string& address) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = certs.authority().cert_pem();
  tls.pem_cert_chain = certs.client().cert_pem;
  tls.pem_private_key = certs.client().key_pem;
  auto stub = telemetry::v1::TelemetryService::NewStub(
      grpc::CreateChannel(address, grpc::SslCredentials(tls)));
  // Connects the channel, as the agent's registration does.
  grpc::ClientContext ctx;
  telemetry::v1::RegisterAgentRequest request;
  *request.mutable_agent() = identity();
  telemetry::v1::RegisterAgentResponse response;
  if (!stub->RegisterAgent(&ctx, request, &response).ok()) Fail("bare registration failed");
  return stub;
}

Span timeStream(const TlsFiles& certs, const std::string& address,
                const std::vector<telemetry::v1::MetricBatch>& batches) {
  auto stub = bareStub(certs, address);
  const Timer timer;
  grpc::ClientContext ctx;
  auto stream = stub->StreamMetrics(&ctx);
  telemetry::v1::StreamAck ack;
  for (const auto& batch : batches) {
    if (!stream->Write(batch) || !stream->Read(&ack) || !ack.success()) Fail("bare stream failed");
  }
  stream->WritesDone();
  const grpc::Status status = stream->Finish();
  const Span t = timer.Stop();
  if (!status.ok()) Fail("bare stream: " + status.error_message());
  return t;
}

// Where the wall time of one batch goes, in seconds summed over the drain.
struct Steps {
  double select = 0;  // SELECT of the oldest rows
  double build = 0;   // the MetricBatch from the rows
  double write = 0;   // Write returns
  double ack = 0;     // Read of the ack returns
  double remove = 0;  // DELETE transaction, commit included
  Span whole;         // the whole loop
};

// The drain's loop by hand: bare SQLite and the bare stub in lock step,
// batches built from the rows read, each step timed.
Steps timeLockStep(const TlsFiles& certs, const std::string& address, const std::string& backlog,
                   const std::string& work, std::int64_t expect) {
  std::filesystem::copy_file(backlog, work, std::filesystem::copy_options::overwrite_existing);
  BareStore store(work);
  auto stub = bareStub(certs, address);
  const telemetry::v1::AgentIdentity agent = identity();
  std::vector<agent::buffer::QueuedSample> rows;
  std::vector<std::int64_t> ids;
  Steps steps;
  std::int64_t total = 0;
  settleDisk();
  const Timer timer;
  grpc::ClientContext ctx;
  auto stream = stub->StreamMetrics(&ctx);
  telemetry::v1::StreamAck ack;
  for (;;) {
    auto t0 = Clock::now();
    store.Select(kBatch, &rows);
    auto t1 = Clock::now();
    steps.select += Seconds(t1 - t0);
    if (rows.empty()) break;
    telemetry::v1::MetricBatch batch;
    batch.set_batch_id(rows.back().ID);
    ids.clear();
    for (const auto& row : rows) {
      ids.push_back(row.ID);
      addSample(batch, row);
    }
    *batch.mutable_agent() = agent;
    auto t2 = Clock::now();
    steps.build += Seconds(t2 - t1);
    if (!stream->Write(batch)) Fail("bare stream write failed");
    auto t3 = Clock::now();
    steps.write += Seconds(t3 - t2);
    if (!stream->Read(&ack) || !ack.success()) Fail("bare stream read failed");
    auto t4 = Clock::now();
    steps.ack += Seconds(t4 - t3);
    store.Delete(ids);
    steps.remove += Seconds(Clock::now() - t4);
    total += static_cast<std::int64_t>(rows.size());
  }
  stream->WritesDone();
  (void)stream->Finish();
  steps.whole = timer.Stop();
  if (total != expect) Fail("lock-step loop moved " + std::to_string(total) + " samples");
  return steps;
}

}  // namespace

double DrainFloorSeconds(const TlsFiles& certs, const std::string& address,
                         const std::string& backlog, const std::string& work, std::int64_t rows) {
  const auto batches = buildBatches(backlog, work);
  const Span sql = timeBareSql(backlog, work, rows);
  const Span grpc = timeStream(certs, address, batches);
  return sql.wall + grpc.wall;
}

// drain [REPS] [SAMPLES] [agent|floor|lockstep]: the figure, or with a third
// argument only that side, once per repetition (for profiling it).
int Drain(const std::vector<std::string>& args) {
  const int reps = args.size() > 0 ? std::stoi(args[0]) : 5;
  const int samples = args.size() > 1 ? std::stoi(args[1]) : 100000;
  const std::string only = args.size() > 2 ? args[2] : "";
  const TlsFiles certs;
  const TempDir dir;
  const std::string backlog = dir.File("backlog.db");
  MakeBacklog(backlog, samples);
  const auto batches = buildBatches(backlog, dir.File("scratch.db"));

  const PeerControlPlane server(certs);
  const std::string& address = server.address();

  if (!only.empty()) {
    for (int r = 0; r < reps; ++r) {
      Span t;
      if (only == "agent") {
        t = timeAgent(certs, address, backlog, dir.File("agent.db"), samples);
      } else if (only == "floor") {
        t = timeBareSql(backlog, dir.File("bare.db"), samples);
        const Span g = timeStream(certs, address, batches);
        t.wall += g.wall;
        t.cpu += g.cpu;
      } else {
        t = timeLockStep(certs, address, backlog, dir.File("lockstep.db"), samples).whole;
      }
      std::cout << only << ": " << Fixed(t.wall, 3) << " s, cpu " << Fixed(t.cpu, 3) << " s\n";
    }
    return 0;
  }
  std::vector<double> agent_rate, floor_rate, lockstep_rate, ratio, sql_share, lockstep_ratio,
      cpu_ratio;
  std::vector<double> agent_ms, sql_ms, stream_ms;
  std::vector<Steps> profiles;
  // Per batch: process CPU (ms), and the draining thread's CPU migrations and
  // context switches, for the agent, the lock step by hand and the floor.
  struct PerBatch {
    std::vector<double> cpu_ms, migrations, switches;
    void Add(const Span& s, double batches) {
      cpu_ms.push_back(1e3 * s.cpu / batches);
      migrations.push_back(s.sched.migrations / batches);
      switches.push_back(s.sched.switches / batches);
    }
  };
  PerBatch agent_pb, lockstep_pb, floor_pb;
  int passes = 0;
  for (int r = 0; r < reps; ++r) {
    Span agent, sql, grpc;
    Steps lockstep;
    const auto agent_side = [&] {
      agent = timeAgent(certs, address, backlog, dir.File("agent.db"), samples, &passes);
    };
    const auto lockstep_side = [&] {
      lockstep = timeLockStep(certs, address, backlog, dir.File("lockstep.db"), samples);
    };
    // The figure's two sides take turns at going first; the parts alone,
    // for information, come last.
    if (r % 2 == 0) {
      agent_side();
      lockstep_side();
    } else {
      lockstep_side();
      agent_side();
    }
    sql = timeBareSql(backlog, dir.File("bare.db"), samples);
    grpc = timeStream(certs, address, batches);
    const double floor = sql.wall + grpc.wall;
    agent_rate.push_back(samples / agent.wall);
    floor_rate.push_back(samples / floor);
    ratio.push_back(agent.wall / floor);
    sql_share.push_back(sql.wall / floor);
    cpu_ratio.push_back(agent.cpu / (sql.cpu + grpc.cpu));
    const double n = static_cast<double>(batches.size());
    agent_ms.push_back(1e3 * agent.wall / n);
    sql_ms.push_back(1e3 * sql.wall / n);
    stream_ms.push_back(1e3 * grpc.wall / n);
    profiles.push_back(lockstep);
    lockstep_rate.push_back(samples / lockstep.whole.wall);
    lockstep_ratio.push_back(agent.wall / lockstep.whole.wall);
    agent_pb.Add(agent, n);
    lockstep_pb.Add(lockstep.whole, n);
    floor_pb.Add(
        {sql.wall + grpc.wall,
         sql.cpu + grpc.cpu,
         {sql.sched.migrations + grpc.sched.migrations, sql.sched.switches + grpc.sched.switches}},
        n);
  }
  const double lm = Median(lockstep_ratio);
  Report("Drain " + std::to_string(samples / 1000) + "k over mTLS vs the lock step by hand (time)",
         Fixed(Median(agent_rate), 0) + " samples/s",
         Fixed(Median(lockstep_rate), 0) +
             " samples/s (read, send, ack, delete in turn on bare SQLite and a bare stub)",
         Fixed(lm, 3), "<= 1.10", lm <= 1.10);
  Report("Drain vs the sum of its parts run alone (time)",
         Fixed(Median(agent_rate), 0) + " samples/s",
         Fixed(Median(floor_rate), 0) + " samples/s (bare SQLite alone + bare stream alone)",
         Fixed(Median(ratio), 3), "(info)", true);
  const double n = static_cast<double>(batches.size());
  const auto step = [&](double Steps::* field) {
    std::vector<double> v;
    for (const Steps& s : profiles) v.push_back(1e3 * (s.*field) / n);
    return Fixed(Median(v), 3);
  };
  std::vector<double> lockstep_wall;
  for (const Steps& s : profiles) lockstep_wall.push_back(1e3 * s.whole.wall / n);
  const std::string lockstep_ms = Fixed(Median(lockstep_wall), 3);
  const auto sides = [](std::vector<double> PerBatch::* field, const PerBatch& a, const PerBatch& l,
                        const PerBatch& f, int decimals) {
    return Fixed(Median(a.*field), decimals) + " / " + Fixed(Median(l.*field), decimals) + " / " +
           Fixed(Median(f.*field), decimals);
  };
  Note("Drain: " + std::to_string(reps) + " repetitions of " + std::to_string(samples) +
       " samples, " + std::to_string(batches.size()) + " batches, " + std::to_string(passes) +
       " pass(es); against the lock step by hand, ratios per repetition " +
       Spread(lockstep_ratio, 3) + "; against the parts alone " + Spread(ratio, 3) +
       ", bare SQLite being " + Fixed(100 * Median(sql_share), 0) +
       "% of their sum; process CPU of the drain / CPU of the parts alone " +
       Fixed(Median(cpu_ratio), 3));
  Note("Drain, wall ms per batch: agent " + Fixed(Median(agent_ms), 3) + "; parts alone " +
       Fixed(Median(sql_ms), 3) + " SQLite + " + Fixed(Median(stream_ms), 3) +
       " stream; lock step by hand " + lockstep_ms + " = select " + step(&Steps::select) +
       " + build " + step(&Steps::build) + " + write " + step(&Steps::write) + " + ack " +
       step(&Steps::ack) + " + delete " + step(&Steps::remove));
  Note("Drain, per batch, agent / lock step by hand / parts alone: process CPU ms " +
       sides(&PerBatch::cpu_ms, agent_pb, lockstep_pb, floor_pb, 3) +
       "; the draining thread's CPU migrations " +
       sides(&PerBatch::migrations, agent_pb, lockstep_pb, floor_pb, 2) + ", context switches " +
       sides(&PerBatch::switches, agent_pb, lockstep_pb, floor_pb, 2));
  return 0;
}

}  // namespace vbench

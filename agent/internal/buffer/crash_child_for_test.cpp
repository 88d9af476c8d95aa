// Test-only: a buffer under a poll task's and a drain's load, to be killed
// at a random moment by sqlite_test.
//
//   buffer_crash_child_for_test DB ACKS SHIPPED THREADS TAG
//
// THREADS threads enqueue at once, each its own device "TAG/<thread>" with
// the values 0, 1, 2, ...; after each Enqueue that returns success the
// thread appends "<device> <value>" to ACKS. A drain thread reads up to 200
// of the oldest rows, appends "batch" and a line "<id> <device> <value>" per
// row to SHIPPED, deletes the rows and then appends "deleted". Each record
// is one write(2), so a kill leaves whole lines behind, save for a last one
// cut short. Any failure ends the program with status 2 and its message on
// standard error; otherwise it runs until killed, at most a minute.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/buffer/sqlite.h"

namespace {

using agent::base::Context;
using agent::buffer::Buffer;
using agent::buffer::QueuedSample;
using agent::buffer::Sample;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(2);
}

int openLog(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) die(std::string("cannot open ") + path);
  return fd;
}

void append(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("short write");
  }
}

std::string valueText(double v) { return std::to_string(static_cast<long long>(v)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: DB ACKS SHIPPED THREADS TAG");
  const int acks = openLog(argv[2]);
  const int shipped = openLog(argv[3]);
  const int threads = std::atoi(argv[4]);
  const std::string tag = argv[5];
  auto opened = Buffer::Open(argv[1]);
  if (!opened.has_value()) die(opened.error().Message());
  const std::shared_ptr<Buffer> buffer = opened.value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);

  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string device = tag + "/" + std::to_string(t);
      for (int v = 0; std::chrono::steady_clock::now() < until; ++v) {
        const Sample s{.DeviceIP = device,
                       .CollectedAt = std::chrono::system_clock::now(),
                       .Type = agent::buffer::kMetricTypeSNMP,
                       .MetricName = "seq",
                       .OID = "",
                       .Value = static_cast<double>(v),
                       .Unit = ""};
        if (agent::base::Error err = buffer->Enqueue(Context::Background(), s); !err.ok()) {
          die(err.Message());
        }
        append(acks, device + " " + std::to_string(v) + "\n");
      }
    });
  }
  workers.emplace_back([&] {
    std::vector<QueuedSample> rows;
    while (std::chrono::steady_clock::now() < until) {
      if (agent::base::Error err = buffer->Pending(Context::Background(), 200, &rows); !err.ok()) {
        die(err.Message());
      }
      if (rows.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      std::string batch = "batch\n";
      std::vector<std::int64_t> ids;
      for (const QueuedSample& r : rows) {
        batch += std::to_string(r.ID) + " " + r.DeviceIP + " " + valueText(r.Value) + "\n";
        ids.push_back(r.ID);
      }
      append(shipped, batch);
      if (agent::base::Error err = buffer->Delete(Context::Background(), ids); !err.ok()) {
        die(err.Message());
      }
      append(shipped, "deleted\n");
    }
  });
  for (std::thread& w : workers) w.join();
  return 0;
}

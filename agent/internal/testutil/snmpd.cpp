#include "agent/internal/testutil/snmpd.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/internal/testutil/netns.h"

namespace agent::testutil {

using std::chrono::milliseconds;

namespace {

std::atomic<int> g_serial{0};

std::string replacePort(std::string text, int port) {
  const std::string key = "%PORT%";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), std::to_string(port));
  }
  return text;
}

}  // namespace

Snmpd::Snmpd(const std::string& dir, const std::string& address, int port,
             const std::string& community, const std::string& netns,
             const std::string& extra_config) {
  std::string base = dir;
  if (base.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    base = own_dir_->path();
  }
  home_ = base + "/snmpd-" + std::to_string(++g_serial);
  std::filesystem::create_directories(home_);
  // Bounded: a loopback port taken between our probe and snmpd's bind gets
  // another try.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    const int p = port != 0 ? port : FreeLoopbackPort(true);
    const std::string target = address + ":" + std::to_string(p);
    std::ofstream(home_ + "/snmpd.conf", std::ios::trunc)
        << "agentAddress udp:" << target << "\nrocommunity " << community
        << " default\n"
        // No log line per request: a test with many devices would pay for it.
        << "dontLogTCPWrappersConnects yes\n"
        << replacePort(extra_config, p);
    proc_ = std::make_unique<Process>(
        ExecIn(netns, {"/usr/sbin/snmpd", "-f", "-C", "-c", home_ + "/snmpd.conf", "-m", "", "-Lo",
                       "-p", home_ + "/snmpd.pid"}),
        home_ + "/snmpd.log", home_ + "/snmpd.log", "",
        std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + home_, "MIBS="});
    // Ready in about 0.2 s; before it binds, a query is refused at once.
    // At most about 15 s.
    for (int i = 0; i < 50 && proc_->Running(); ++i) {
      if (RunCommand(ExecIn(netns, {"snmpget", "-v2c", "-c", community, "-t", "0.3", "-r", "0",
                                    "-m", "", target, "1.3.6.1.2.1.1.3.0"}),
                     milliseconds(5000)) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (ready_) {
      port_ = p;
    } else {
      proc_.reset();
    }
  }
}

Snmpd::~Snmpd() { proc_.reset(); }

std::string Snmpd::log() const { return ReadFile(home_ + "/snmpd.log"); }

}  // namespace agent::testutil

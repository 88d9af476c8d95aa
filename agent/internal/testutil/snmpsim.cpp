#include "agent/internal/testutil/snmpsim.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace agent::testutil {

using std::chrono::milliseconds;

namespace {
constexpr const char* kProgram = "/usr/bin/snmpsimd";
}  // namespace

bool Snmpsim::Installed() {
  // Installed is not enough: Debian 13's package stops at its imports (its
  // pyasn1 no longer has a module it uses), so a simulator that cannot say
  // its version counts as absent. Asked once per process.
  static const bool runs = [] {
    if (::access(kProgram, X_OK) != 0) return false;
    FILE* p = ::popen((std::string(kProgram) + " --version 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    std::string out;
    char chunk[256];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0 && out.size() < 65536;) {
      out.append(chunk, n);
    }
    (void)::pclose(p);
    return out.find("SNMP Simulator version") != std::string::npos;
  }();
  return runs;
}

Snmpsim::Snmpsim(const std::string& user, const std::string& auth_passphrase,
                 const std::string& priv_passphrase) {
  if (!Installed()) return;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return;
  // The simulator runs as nobody: it reads its data and writes its index.
  const std::string data = dir_.path() + "/data";
  const std::string cache = dir_.path() + "/cache";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(cache);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(data.c_str(), 0755);
  if (::chown(cache.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
  std::ofstream(data + "/" + kContext + ".snmprec") << "1.3.6.1.2.1.1.3.0|67|123456\n"
                                                    << "1.3.6.1.2.1.2.2.1.10.1|65|1000\n"
                                                    << "1.3.6.1.2.1.2.2.1.16.1|65|2000\n";
  // Bounded: a port taken between our probe and the simulator's bind gets
  // another try.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    const int p = FreeLoopbackPort(true);
    const std::string endpoint = "127.0.0.1:" + std::to_string(p);
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{
            kProgram, "--data-dir=" + data, "--agent-udpv4-endpoint=" + endpoint,
            "--cache-dir=" + cache, "--v3-user=" + user, "--v3-auth-key=" + auth_passphrase,
            "--v3-auth-proto=SHA256", "--v3-priv-key=" + priv_passphrase, "--v3-priv-proto=AES",
            "--process-user=nobody", "--process-group=nogroup"},
        dir_.path() + "/snmpsim.log", dir_.path() + "/snmpsim.log");
    // It takes a second or two to start (Python, its index).
    for (int i = 0; i < 50 && proc_->Running(); ++i) {
      if (RunCommand({"snmpget", "-v3",
                      "-u",      user,
                      "-l",      "authPriv",
                      "-a",      "SHA-256",
                      "-A",      auth_passphrase,
                      "-x",      "AES",
                      "-X",      priv_passphrase,
                      "-n",      kContext,
                      "-t",      "0.3",
                      "-r",      "0",
                      "-m",      "",
                      endpoint,  "1.3.6.1.2.1.1.3.0"},
                     milliseconds(5000)) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    if (ready_) {
      port_ = static_cast<std::uint16_t>(p);
    } else {
      proc_.reset();
    }
  }
}

Snmpsim::~Snmpsim() { proc_.reset(); }

std::string Snmpsim::log() const { return ReadFile(dir_.path() + "/snmpsim.log"); }

}  // namespace agent::testutil

// vandrel-controlplane: the reference control plane as a program, for demos
// and manual tests. Prints one line per registration and per batch to
// standard output; stops cleanly on SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "agent/internal/base/duration.h"
#include "controlplane/server.h"

namespace {

constexpr const char* kUsage =
    "Usage: vandrel-controlplane --ca FILE --cert FILE --key FILE [options]\n"
    "\n"
    "A reference control plane for the vandrel agent: serves telemetry.v1.TelemetryService\n"
    "over mutual TLS, accepts registrations, acknowledges each batch in order and appends\n"
    "every acknowledged sample to an SQLite file (table received_samples).\n"
    "\n"
    "Options:\n"
    "  --listen ADDR                 address to listen on (default 127.0.0.1:8443; port 0\n"
    "                                lets the kernel choose; the bound port is printed)\n"
    "  --ca FILE                     CA certificate(s) that client certificates must chain to\n"
    "  --cert FILE                   server certificate chain (PEM)\n"
    "  --key FILE                    server private key (PEM)\n"
    "  --db FILE                     SQLite file for received samples\n"
    "                                (default vandrel-controlplane.db; empty stores nothing)\n"
    "  --refuse-registration[=MSG]   refuse every registration, with MSG as the message\n"
    "  --reject-batches              refuse every batch\n"
    "  --reject-after N              per stream, acknowledge N batches and refuse the rest\n"
    "  --reject-message MSG          error message of refused batches (default empty)\n"
    "  --ack-delay DURATION          wait before each answer (e.g. 500ms, 2s, 1m30s)\n"
    "  --end-stream-without-ack      end each stream after its first batch, unanswered\n"
    "  --stall                       never answer a registration or a batch\n"
    "  --stall-after N               per stream, acknowledge N batches, then stall\n"
    "  --help                        print this text and exit\n";

// Values start at 1000 so that no long option can be mistaken for a character that getopt_long
// returns: 'h' (104) for the short form of help, or '?' (63) for an unknown option or a missing
// argument.
enum Option : int {
  kListen = 1000,
  kCA,
  kCert,
  kKey,
  kDB,
  kRefuseRegistration,
  kRejectBatches,
  kRejectAfter,
  kRejectMessage,
  kAckDelay,
  kEndStreamWithoutAck,
  kStall,
  kStallAfter,
  kHelp,
};

// Binary mode keeps the bytes as they are on disk. A file that opens but is empty gives an empty
// string, not nullopt, so callers that need content must check for that themselves.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The whole text must be one decimal number that fits in 64 bits. "12" gives 12; "12x" is refused
// because parsing stops before the end, an empty text and "+3" because from_chars finds no number,
// "-1" because it parses but is negative, and an overflowing number because ec is set.
std::optional<std::int64_t> parseCount(const char* text) {
  std::int64_t n = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, n);
  if (ec != std::errc() || ptr != end || n < 0) return std::nullopt;
  return n;
}

// Returns the exit status for main to pass on. Status 2 means the command line was wrong; failures
// after parsing, such as an unreadable file or an address that cannot be bound, exit with 1.
int usageError(const std::string& message) {
  std::cerr << "vandrel-controlplane: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLongOptions[] = {
      {"listen", required_argument, nullptr, kListen},
      {"ca", required_argument, nullptr, kCA},
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"db", required_argument, nullptr, kDB},
      {"refuse-registration", optional_argument, nullptr, kRefuseRegistration},
      {"reject-batches", no_argument, nullptr, kRejectBatches},
      {"reject-after", required_argument, nullptr, kRejectAfter},
      {"reject-message", required_argument, nullptr, kRejectMessage},
      {"ack-delay", required_argument, nullptr, kAckDelay},
      {"end-stream-without-ack", no_argument, nullptr, kEndStreamWithoutAck},
      {"stall", no_argument, nullptr, kStall},
      {"stall-after", required_argument, nullptr, kStallAfter},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };

  controlplane::Options options;
  options.db_path = "vandrel-controlplane.db";
  std::string ca_path, cert_path, key_path;
  // Silences getopt's own messages, so that each mistake is reported once, through usageError.
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "h", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case kListen:
        options.listen = optarg;
        break;
      case kCA:
        ca_path = optarg;
        break;
      case kCert:
        cert_path = optarg;
        break;
      case kKey:
        key_path = optarg;
        break;
      case kDB:
        options.db_path = optarg;
        break;
      case kRefuseRegistration:
        options.refuse_registration = true;
        // An optional argument is taken only from the "--refuse-registration=MSG" form; without
        // the equals sign optarg is null. In "--refuse-registration busy" the word is left over as
        // a positional argument and ends in the "unexpected argument" error below.
        options.refusal_message = optarg ? optarg : "";
        break;
      case kRejectBatches:
        // Shares its field with --reject-after: zero batches are acknowledged before refusals
        // start. When both options are given, the later one wins, so "--reject-after 3
        // --reject-batches" refuses from the first batch.
        options.reject_after = 0;
        break;
      case kRejectAfter: {
        auto n = parseCount(optarg);
        if (!n) return usageError(std::string("invalid --reject-after count: ") + optarg);
        options.reject_after = *n;
        break;
      }
      case kRejectMessage:
        options.reject_message = optarg;
        break;
      case kAckDelay: {
        // A delay is never negative.
        const auto d = agent::base::ParseDuration(optarg);
        // Zero is accepted and means no wait, because the handlers only wait when the delay is
        // above zero.
        if (!d || d->count() < 0) {
          return usageError(std::string("invalid --ack-delay duration: ") + optarg);
        }
        options.ack_delay = *d;
        break;
      }
      case kEndStreamWithoutAck:
        options.end_stream_without_ack = true;
        break;
      case kStall:
        options.stall = true;
        break;
      case kStallAfter: {
        auto n = parseCount(optarg);
        if (!n) return usageError(std::string("invalid --stall-after count: ") + optarg);
        options.stall_after = *n;
        break;
      }
      case 'h':
      case kHelp:
        std::cout << kUsage;
        return 0;
      default:
        return usageError(std::string("unknown or incomplete option: ") + argv[optind - 1]);
    }
  }
  // getopt_long moves positional arguments behind the options, so after the loop optind points at
  // the first of them, wherever it stood on the command line.
  if (optind < argc) return usageError(std::string("unexpected argument: ") + argv[optind]);
  if (ca_path.empty() || cert_path.empty() || key_path.empty()) {
    return usageError("--ca, --cert and --key are required");
  }
  // Each pair ties a path to the option field that receives the file's text. The pairs hold
  // pointers, so the loop can write through them although it sees the pairs as const.
  for (const auto& [path, out] :
       {std::pair{&ca_path, &options.ca_pem}, std::pair{&cert_path, &options.cert_pem},
        std::pair{&key_path, &options.key_pem}}) {
    auto text = readFile(*path);
    if (!text) {
      std::cerr << "vandrel-controlplane: cannot read " << *path << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    *out = std::move(*text);
  }

  // Handlers call the output function from gRPC's threads, and Server takes no lock around it, so
  // the function must do its own locking. The mutex is static so that the lambda can use it
  // without a capture and it outlives the server. Main takes it too for its own lines.
  static std::mutex out_mu;
  options.output = [](std::string_view line) {
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;  // flushed: the demo pipes this output
  };

  // Block the stop signals before gRPC starts its threads, so that only the
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = controlplane::Server::Start(std::move(options));
  if (!server.ok()) {
    std::cerr << "vandrel-controlplane: " << server.error().Message() << "\n";
    return 1;
  }
  {
    std::lock_guard lock(out_mu);
    // Printed only once the server accepts connections, with the port actually bound. With port 0
    // this line is the only way for a caller to learn the port.
    std::cout << "listening on " << (*server)->address() << std::endl;
  }

  int sig = 0;
  // sigwait returns an error number, not -1, so anything but zero means no signal was taken and
  // the wait is repeated. A signal that arrived while the server was starting is blocked and still
  // pending, and is picked up here at once.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  (*server)->Shutdown(std::chrono::seconds(1));
  {
    std::lock_guard lock(out_mu);
    // Shutdown returns after all handlers have finished, so no registration or batch line can
    // follow this one.
    std::cout << "stopped" << std::endl;
  }
  // Destroying the server calls Shutdown a second time; that call returns at once because the
  // first one has marked the server as shut down.
  return 0;
}

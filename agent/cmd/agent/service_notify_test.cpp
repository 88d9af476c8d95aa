#include "agent/cmd/agent/service_notify.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/internal/testutil/datagram_socket.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::DatagramSocket;

// Each state arrives as exactly one datagram of exactly its bytes, at a
// socket bound to a path and at one bound to an abstract name, whose length
// must match to the byte.
TEST(ServiceNotifyTest, OneDatagramToAPathOrAnAbstractName) {
  testutil::TempDir dir;
  for (const std::string& name :
       {dir.File("notify"), "@vandrel-notify-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(name);
    DatagramSocket manager(name);
    ASSERT_TRUE(manager.ok());
    for (const char* state : {"READY=1", "STOPPING=1"}) {
      const base::Error err = SendServiceNotification(name, state);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(manager.Receive(10s), state);
    }
    EXPECT_TRUE(manager.Queued().empty());
  }
}

TEST(ServiceNotifyTest, UnusableSocketNamesAreErrors) {
  testutil::TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string too_long = "/" + std::string(200, 'x');
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"", "notify socket \"\": not an absolute path or abstract name"},
      {"run/notify", "notify socket \"run/notify\": not an absolute path or abstract name"},
      {"@", "notify socket \"@\": not an absolute path or abstract name"},
      {"vsock:2:1234", "notify socket \"vsock:2:1234\": not an absolute path or abstract name"},
      {too_long, "notify socket \"" + too_long + "\": name too long"},
      {missing, "notify socket \"" + missing + "\": no such file or directory"},
      {"@vandrel-nobody-listens-" + std::to_string(getpid()),
       "notify socket \"@vandrel-nobody-listens-" + std::to_string(getpid()) +
           "\": connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = SendServiceNotification(c.name, "READY=1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

// Without $NOTIFY_SOCKET (no service manager waits for a report) nothing is
// sent and nothing fails; with it, the report goes there.
TEST(ServiceNotifyTest, NotifyServiceManagerFollowsTheEnvironment) {
  testutil::TempDir dir;
  DatagramSocket manager(dir.File("notify"));
  ASSERT_TRUE(manager.ok());

  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1"));
  EXPECT_TRUE(manager.Queued().empty());

  setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  const base::Error err = NotifyServiceManager("READY=1");
  unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(manager.Receive(10s), "READY=1");
}

}  // namespace
}  // namespace agent::cmd

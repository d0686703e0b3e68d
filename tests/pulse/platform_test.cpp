// The platform loop without a server: one thread per monitor owns it, it
// refuses commands while unconnected, and its waits stay bounded.
#include <gtest/gtest.h>

#include <cstdlib>

#include "monitor/pulse/platform.h"
#include "recording/recording_support.h"

namespace quorvel::pulse {
namespace {

class NoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (api() == nullptr) GTEST_SKIP() << "libpulse.so.0 is not loadable here";
    // Nothing to connect to: a socket path that does not exist, under a
    // directory of the test's own (a fixed path may exist on some machine).
    ::setenv("PULSE_SERVER", ("unix:" + (dir_.path() / "absent").string()).c_str(), 1);
  }
  recording::testing::TempDir dir_;
};

TEST_F(NoServer, OneThreadHoldsTheLinkAndCommandsAreRefusedWhileUnconnected) {
  auto link = std::make_shared<Backend>();
  int reports = 0;
  auto platform = Loop::attach(link, [&](MonitorEvent) { ++reports; });
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(Loop::attach(link, [](MonitorEvent) {}), nullptr) << "a second thread only polls";

  const auto start = Clock::now();
  platform->run_until(start + std::chrono::milliseconds(100));
  EXPECT_GE(Clock::now(), start + std::chrono::milliseconds(100));
  EXPECT_EQ(platform->connection().state(), Connection::State::Closed)
      << "a refused connection is closed until the next attempt";
  EXPECT_FALSE(link->connected());
  bool ran = false;
  EXPECT_FALSE(link->post([&](Loop&) { ran = true; }));
  platform.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(reports, 0);
  EXPECT_NE(Loop::attach(link, [](MonitorEvent) {}), nullptr) << "free again once detached";
}

}  // namespace
}  // namespace quorvel::pulse

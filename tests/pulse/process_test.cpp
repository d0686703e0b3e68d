// What /proc says about processes, read from this test's own processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "monitor/proc/process.h"

namespace quorvel::proc {
namespace {

TEST(Process, ElectronAppAndSnapComeFromPaths) {
  using Args = std::vector<std::string>;
  const std::pair<Args, const char*> apps[] = {
      {{"electron", "/usr/lib/teams-for-linux/app.asar"}, "teams-for-linux"},
      {{"/usr/lib/electron25/electron", "--enable-features=WebRTCPipeWireCapturer",
        "/usr/lib/discord/app.asar", "--start-minimized"}, "discord"},
      {{"electron", "/opt/Element/resources/app.asar"}, "Element"},
      {{"electron", "/usr/lib/slack/app/"}, "slack"},
      {{"electron", "/usr/share/vesktop"}, "vesktop"},
      {{"electron", "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}, ""},
      {{"electron"}, ""},
      {{}, ""},
  };
  for (const auto& [args, app] : apps) {
    EXPECT_EQ(electron_app(args), app) << (args.size() > 1 ? args[1] : "(none)");
  }
  const std::pair<const char*, const char*> snaps[] = {
      {"/snap/chromium/2695/usr/lib/chromium-browser/chrome", "chromium"},
      {"/snap/zoom-client/225/zoom/zoom", "zoom-client"},
      {"/usr/bin/zoom", ""},
      {"/snap/", ""},
  };
  for (const auto& [path, snap] : snaps) EXPECT_EQ(snap_of(path), snap) << path;
}

// A child of this process that runs the same executable until told to end,
// as Chromium's audio helper runs beside its browser.
class Child {
 public:
  Child() {
    if (::pipe(hold_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char byte;
      ::close(hold_[1]);
      while (::read(hold_[0], &byte, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(hold_[0]);
  }
  ~Child() {
    ::close(hold_[1]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Pid pid() const { return static_cast<Pid>(pid_); }

 private:
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(Process, AClaimCountsOnlyWhenThePidRunsTheClaimedBinary) {
  const Pid self = static_cast<Pid>(::getpid());
  const std::string exe = executable(self);
  ASSERT_FALSE(exe.empty());
  const std::string name(base_name(exe));
  EXPECT_EQ(parent(self), static_cast<Pid>(::getppid()));
  ASSERT_FALSE(arguments(self).empty());
  EXPECT_EQ(base_name(arguments(self)[0]), name);

  // The test's parent (ctest, a shell) runs another executable: the walk
  // stops at this process, and a helper of it leads back here.
  ASSERT_NE(executable(parent(self)), exe);
  EXPECT_EQ(main_process(self), self);
  Child helper;
  ASSERT_GT(helper.pid(), 0u);
  EXPECT_EQ(parent(helper.pid()), self);
  EXPECT_EQ(main_process(helper.pid()), self);

  struct Case {
    const char* what;
    std::string binary;
    std::vector<Pid> pids;
    Pid expected;
  };
  const Case cases[] = {
      {"the process itself", name, {self}, self},
      {"its helper, reported as the main process", name, {helper.pid()}, self},
      {"a pid that runs another binary", "zoom", {self}, 0},
      {"no binary claimed", "", {self}, 0},
      {"pid 0 skipped, the next one taken", name, {0, self}, self},
      {"a pid no process has", name, {4000000000u}, 0},
  };
  for (const Case& c : cases) {
    const Pid first = c.pids.empty() ? 0 : c.pids[0];
    const Pid second = c.pids.size() > 1 ? c.pids[1] : 0;
    const Identity identity = identify(c.binary, {first, second});
    EXPECT_EQ(identity.pid, c.expected) << c.what;
    EXPECT_EQ(identity.executable.empty(), c.expected == 0) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::proc

// owner_of(): a stream's properties as real clients set them, read through
// the loaded libpulse, and /proc's word on this test's own processes; then
// the app and the verdict that the monitor and `quorvel doctor` both take
// from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "monitor/proc/process.h"
#include "monitor/pulse/owner.h"

namespace quorvel::pulse {
namespace {

using Props = std::map<std::string, std::string>;

class Owner : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = api();
    if (api_ == nullptr) GTEST_SKIP() << "libpulse.so.0 is not loadable here";
  }

  // The owner of a stream of client 7 whose properties are `props`.
  StreamOwner of(const Props& props) const {
    pa_proplist* list = api_->proplist_new();
    for (const auto& [key, value] : props) api_->proplist_sets(list, key.c_str(), value.c_str());
    StreamOwner owner = owner_of(*api_, 7, list);
    api_->proplist_free(list);
    return owner;
  }

  const Api* api_ = nullptr;
};

// A shared electron running an app, as distributions start one:
// `electron /usr/lib/discord/app.asar`. The runtime is a copy of /bin/sh
// named "electron" (so /proc/<pid>/exe says so), and the app path is a
// script that waits for its stdin to close.
class SharedElectron {
 public:
  explicit SharedElectron(const std::string& app) {
    char pattern[] = "/tmp/quorvel-owner-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::filesystem::path runtime = dir_ / "electron";
    const std::filesystem::path asar = dir_ / app / "app.asar";
    std::error_code ec;
    std::filesystem::copy_file("/bin/sh", runtime, ec);
    if (ec) return;
    std::filesystem::create_directories(asar.parent_path(), ec);
    std::ofstream(asar) << "read line\n";
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(hold[0], 0);
      const std::string runtime_text = runtime.string(), asar_text = asar.string();
      const char* argv[] = {"electron", asar_text.c_str(), nullptr};
      ::execv(runtime_text.c_str(), const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(hold[0]);
    hold_ = hold[1];
    // Until the exec is done, /proc shows this test's executable; and for a
    // moment after the new one shows, the new arguments are not yet in
    // place (cmdline reads empty).
    const auto execed = [&] {
      return proc::base_name(proc::executable(pid())) == "electron" &&
             proc::arguments(pid()).size() == 2;
    };
    for (int i = 0; i < 500 && !execed(); ++i) ::usleep(10'000);
  }
  ~SharedElectron() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::uint32_t pid() const { return pid_ > 0 ? static_cast<std::uint32_t>(pid_) : 0; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int hold_ = -1;
};

TEST_F(Owner, TheClaimsAndWhatProcBearsOut) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const std::string self_text = std::to_string(self);
  const std::string binary(proc::base_name(proc::executable(self)));
  ASSERT_FALSE(binary.empty());
  const std::string portal = "pipewire.access.portal.app_id";

  struct Case {
    const char* what;
    Props props;
    StreamOwner expected;
    const char* app;  // identify_app's display name, or null
  };
  const Case cases[] = {
      {"a client whose pid runs its binary",
       {{"application.process.binary", binary}, {"application.process.id", self_text}},
       {.process_binary = binary, .claimed_pid = self, .pid = self}, nullptr},
      {"a claimed binary that the pid does not run",
       {{"application.process.binary", "zoom"}, {"application.process.id", self_text}},
       {.process_binary = "zoom", .claimed_pid = self}, "Zoom"},
      {"a Flatpak client: the portal's id, and a sandbox pid never checked",
       {{"application.process.binary", binary}, {"application.process.id", self_text},
        {"application.name", "ZOOM VoiceEngine"}, {portal, "us.zoom.Zoom"},
        {"application.id", "org.example.Other"}},
       {.process_binary = binary, .app_name = "ZOOM VoiceEngine", .flatpak_id = "us.zoom.Zoom",
        .claimed_pid = self},
       "Zoom"},
      {"a Flatpak client whose host pid is vouched for",
       {{"application.process.binary", binary}, {"application.process.id", "4"},
        {portal, "com.discordapp.Discord"}, {"pipewire.sec.pid", self_text}},
       {.process_binary = binary, .flatpak_id = "com.discordapp.Discord", .claimed_pid = 4,
        .pid = self},
       "Discord"},
      {"an application.id without a portal",
       {{"application.process.binary", "bwrap"}, {"application.id", "com.slack.Slack"}},
       {.process_binary = "bwrap", .flatpak_id = "com.slack.Slack"}, "Slack"},
      {"a snap by PipeWire's id",
       {{"application.process.binary", "electron"}, {"pipewire.snap.id", "discord"}},
       {.process_binary = "electron", .snap = "discord"}, "Discord"},
  };
  for (const Case& c : cases) {
    const StreamOwner owner = of(c.props);
    EXPECT_EQ(owner.client, 7u) << c.what;
    EXPECT_EQ(owner.process_binary, c.expected.process_binary) << c.what;
    EXPECT_EQ(owner.app_name, c.expected.app_name) << c.what;
    EXPECT_EQ(owner.flatpak_id, c.expected.flatpak_id) << c.what;
    EXPECT_EQ(owner.snap, c.expected.snap) << c.what;
    EXPECT_EQ(owner.claimed_pid, c.expected.claimed_pid) << c.what;
    EXPECT_EQ(owner.pid, c.expected.pid) << c.what;
    const KnownApp* app = identify_app(owner);
    EXPECT_EQ(app ? std::string(app->display_name) : "", c.app ? c.app : "") << c.what;
  }

  const StreamOwner none = owner_of(*api_, 3, nullptr);
  EXPECT_EQ(none.client, 3u);
  EXPECT_TRUE(none.process_binary.empty() && none.flatpak_id.empty() && none.pid == 0);
}

TEST_F(Owner, ASharedElectronIsTheAppItsMainProcessRunsForTheMonitorAndForDoctor) {
  struct Case {
    const char* folder;
    Verdict verdict;
    const char* app;
  };
  const Case cases[] = {
      {"discord", Verdict::Meeting, "Discord"},
      {"teams-for-linux", Verdict::Meeting, "Microsoft Teams"},
      {"signal-desktop", Verdict::UnknownElectronApp, nullptr},
  };
  for (const Case& c : cases) {
    SharedElectron electron(c.folder);
    ASSERT_GT(electron.pid(), 0u) << c.folder;
    ASSERT_EQ(proc::base_name(proc::executable(electron.pid())), "electron") << c.folder;
    // What libpulse sets for an Electron client: the binary from the
    // executable, its pid, and the name every Electron app gives.
    CaptureStream stream;
    stream.owner = of({{"application.process.binary", "electron"},
                       {"application.process.id", std::to_string(electron.pid())},
                       {"application.name", "Chromium"}});
    stream.source = 1;
    EXPECT_EQ(stream.owner.pid, electron.pid()) << c.folder;
    EXPECT_EQ(stream.owner.electron_app, c.folder);
    const std::string logged = describe_owner(stream.owner);
    EXPECT_NE(logged.find("electron_app=\"" + std::string(c.folder) + "\""), std::string::npos)
        << logged;

    Detector detector;
    detector.put_source(1, Source{"mic", false});
    const CaptureVerdict verdict = detector.judge(stream);
    EXPECT_EQ(verdict.verdict, c.verdict) << c.folder;
    EXPECT_EQ(verdict.app ? std::string(verdict.app->display_name) : "", c.app ? c.app : "")
        << c.folder;
  }
}

}  // namespace
}  // namespace quorvel::pulse

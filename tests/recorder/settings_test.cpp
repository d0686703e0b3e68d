#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/harness.h"

namespace quorvel {
namespace {

TEST(Settings, DefaultsOfANewRecorder) {
  auto recorder = Recorder::create();
  RecorderSettings s = recorder->settings();
  EXPECT_EQ(s.output_dir, std::filesystem::current_path());
  EXPECT_EQ(s.sample_rate, 16000u);
  EXPECT_EQ(s.extra_setting, 200u);
  EXPECT_FALSE(recorder->auto_record_enabled());
  EXPECT_EQ(recorder->handler_count(), 0u);
  EXPECT_FALSE(recorder->monitoring());
  MeetingView m = recorder->meeting();
  EXPECT_EQ(m.meeting_app, "");
  EXPECT_FALSE(m.in_meeting);
  EXPECT_FALSE(m.recording);
}

TEST(Settings, OutputDirIsDotWhenTheWorkingDirectoryCannotBeRead) {
  const int home = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(home, 0);
  char dir[] = "/tmp/quorvel-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(::chdir(dir), 0);
  ASSERT_EQ(::rmdir(dir), 0);  // the working directory no longer exists
  auto recorder = Recorder::create();
  ASSERT_EQ(::fchdir(home), 0);
  ::close(home);
  EXPECT_EQ(recorder->settings().output_dir, Path("."));
}

TEST(Settings, ValuesAreStoredUnchecked) {
  const struct {
    std::string_view dir;
    std::uint32_t hz;
  } cases[] = {
      {"", 0},
      {"out/", 4294967295u},
      {"/does/not/exist", 48000},
      {"caf\xC3\xA9 recordings", 1},
  };
  auto recorder = Recorder::create();
  for (const auto& c : cases) {
    recorder->set_output_dir(c.dir).set_sample_rate(c.hz);
    RecorderSettings s = recorder->settings();
    EXPECT_EQ(s.output_dir.native(), c.dir);
    EXPECT_EQ(s.sample_rate, c.hz);
    EXPECT_EQ(s.extra_setting, 200u);
  }
}

TEST(Settings, AutoRecordTurnsOnOnceAndStays) {
  auto recorder = Recorder::create();
  recorder->auto_record();
  EXPECT_TRUE(recorder->auto_record_enabled());
  recorder->auto_record();
  EXPECT_TRUE(recorder->auto_record_enabled());
}

TEST(Settings, AcceptedWhileMonitoringAndSeenByRecord) {
  auto recorder = Recorder::create();
  testing::EventLog log;
  recorder->on(log.handler("h"));
  ASSERT_TRUE(recorder->start().ok());
  recorder->set_output_dir("/later").set_sample_rate(8000).auto_record();
  EXPECT_EQ(recorder->settings().output_dir, Path("/later"));
  EXPECT_EQ(recorder->settings().sample_rate, 8000u);
  // record() copies the latest output_dir and still answers with this
  // platform's error; stop() ends the meeting it forgets.
  (*recorder->make_monitor_callback())(testing::report(MonitorEventKind::Detected, "zoom", 3));
  recorder->stop();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"h: PermissionsGranted", "h: MeetingDetected app=zoom pid=3",
                                      std::string("h: Error message=") +
                                          std::string(kUnsupportedRecording),
                                      "h: MeetingEnded app=zoom"}));
}

}  // namespace
}  // namespace quorvel

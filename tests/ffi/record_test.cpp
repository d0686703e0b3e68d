// The record each event becomes, checked through the conversion that the C
// handler itself runs, with events built here: most kinds are raised by no
// operation of this platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/event.h"
#include "ffi/record.h"
#include "support.h"

namespace quorvel::ffi_test {
namespace {

using namespace std::string_literals;

struct Delivery {
  int calls = 0;
  Snapshot record;
};

void capture(const quorvel_event_t* record, void* user_data) {
  auto* d = static_cast<Delivery*>(user_data);
  ++d->calls;
  d->record = snapshot(*record);
}

Snapshot convert(const Event& event) {
  Delivery d;
  ffi::deliver(event, capture, &d);
  EXPECT_EQ(d.calls, 1);
  return d.record;
}

Path bytes(std::string raw) { return Path(std::move(raw)); }

struct Case {
  const char* name;
  Event event;
  Snapshot expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RecordOf : public ::testing::TestWithParam<Case> {};

TEST_P(RecordOf, FillsExactlyTheFieldsOfItsKind) {
  EXPECT_EQ(convert(GetParam().event), GetParam().expected);
}

// Every field not named in `expected` must be null or 0.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, RecordOf,
    ::testing::Values(
        Case{"PermissionStatusScreenCaptureDenied",
             Event(payload::PermissionStatus{Permission::ScreenCapture, PermissionState::Denied}),
             {.kind = 0, .permission = 1, .status = 2}},
        Case{"PermissionStatusAccessibilityNotRequested",
             Event(payload::PermissionStatus{Permission::Accessibility,
                                             PermissionState::NotRequested}),
             {.kind = 0, .permission = 2, .status = 1}},
        Case{"PermissionStatusMicrophoneGranted",
             Event(payload::PermissionStatus{Permission::Microphone, PermissionState::Granted}),
             {.kind = 0}},
        Case{"PermissionsGranted", Event(payload::PermissionsGranted{}), {.kind = 1}},
        Case{"MeetingDetectedCarriesNoPid", Event(payload::MeetingDetected{"Zoom", 4242}),
             {.kind = 2, .app = "Zoom"}},
        Case{"MeetingUpdated", Event(payload::MeetingUpdated{"Teams", "Standup"}),
             {.kind = 3, .app = "Teams", .title = "Standup"}},
        Case{"MeetingUpdatedEmptyTitle", Event(payload::MeetingUpdated{"Teams", ""}),
             {.kind = 3, .app = "Teams", .title = ""}},
        Case{"MeetingEnded", Event(payload::MeetingEnded{"Meet"}), {.kind = 4, .app = "Meet"}},
        Case{"RecordingStarted", Event(payload::RecordingStarted{"Meet"}),
             {.kind = 5, .app = "Meet"}},
        Case{"RecordingEnded", Event(payload::RecordingEnded{"Meet"}), {.kind = 6, .app = "Meet"}},
        Case{"RecordingReady",
             Event(payload::RecordingReady{"Zoom", "/rec/mixed.wav", "/rec/others.wav",
                                           "/rec/self.wav"}),
             {.kind = 7,
              .app = "Zoom",
              .mixed_path = "/rec/mixed.wav",
              .others_path = "/rec/others.wav",
              .self_path = "/rec/self.wav"}},
        Case{"CaptureStatusVideoCapturing",
             Event(payload::CaptureStatus{CaptureKind::Video, true}),
             {.kind = 8, .capture_kind = 1, .capturing = 1}},
        Case{"CaptureStatusAudioIdle", Event(payload::CaptureStatus{CaptureKind::Audio, false}),
             {.kind = 8, .capture_kind = 0, .capturing = 0}},
        Case{"Error", Event(payload::Error{"boom"}), {.kind = 9, .message = "boom"}},
        Case{"SpeakerChanged", Event(payload::SpeakerChanged{"Zoom", {"Ann", "Bob"}}),
             {.kind = 10, .app = "Zoom", .speakers = "Ann\tBob"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts with a NUL, paths that are not UTF-8 and the joining of speakers.
class StringRule : public ::testing::TestWithParam<Case> {};

TEST_P(StringRule, Applies) { EXPECT_EQ(convert(GetParam().event), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Texts, StringRule,
    ::testing::Values(
        Case{"NulInsideAppEmptiesIt", Event(payload::MeetingDetected{"Zo\0om"s, 1}),
             {.kind = 2, .app = ""}},
        Case{"TrailingNulIsNotCutOff", Event(payload::MeetingEnded{"Zoom\0"s}),
             {.kind = 4, .app = ""}},
        Case{"NulInTitleLeavesApp", Event(payload::MeetingUpdated{"Teams", "a\0b"s}),
             {.kind = 3, .app = "Teams", .title = ""}},
        Case{"NulInMessage", Event(payload::Error{"\0"s}), {.kind = 9, .message = ""}},
        Case{"NonAsciiTextKept", Event(payload::MeetingEnded{"Caf\xC3\xA9 \xE2\x98\x95"}),
             {.kind = 4, .app = "Caf\xC3\xA9 \xE2\x98\x95"}}));

INSTANTIATE_TEST_SUITE_P(
    Paths, StringRule,
    ::testing::Values(
        Case{"InvalidByteEmptiesThatPathOnly",
             Event(payload::RecordingReady{"Zoom", bytes("/rec/\xFF.wav"), "/rec/o.wav",
                                           "/rec/\xC3\xBC.wav"}),
             {.kind = 7,
              .app = "Zoom",
              .mixed_path = "",
              .others_path = "/rec/o.wav",
              .self_path = "/rec/\xC3\xBC.wav"}},
        Case{"SurrogateOverlongAndBeyondMaxAreInvalid",
             Event(payload::RecordingReady{"Zoom", bytes("\xED\xA0\x80"), bytes("\xC0\xAF"),
                                           bytes("\xF4\x90\x80\x80")}),
             {.kind = 7, .app = "Zoom", .mixed_path = "", .others_path = "", .self_path = ""}},
        Case{"TruncatedSequenceAndNulInPath",
             Event(payload::RecordingReady{"Zoom", bytes("/rec/\xE2\x82"), bytes("a\0b"s),
                                           bytes("/rec/\xF4\x8F\xBF\xBF")}),
             {.kind = 7,
              .app = "Zoom",
              .mixed_path = "",
              .others_path = "",
              .self_path = "/rec/\xF4\x8F\xBF\xBF"}},
        Case{"EmptyPaths", Event(payload::RecordingReady{"", "", "", ""}),
             {.kind = 7, .app = "", .mixed_path = "", .others_path = "", .self_path = ""}}));

INSTANTIATE_TEST_SUITE_P(
    Speakers, StringRule,
    ::testing::Values(
        Case{"OneName", Event(payload::SpeakerChanged{"Zoom", {"Ann"}}),
             {.kind = 10, .app = "Zoom", .speakers = "Ann"}},
        Case{"ThreeNamesInOrder", Event(payload::SpeakerChanged{"Zoom", {"Cy", "Ann", "Bob"}}),
             {.kind = 10, .app = "Zoom", .speakers = "Cy\tAnn\tBob"}},
        Case{"NoNamesIsEmptyNotNull", Event(payload::SpeakerChanged{"Zoom", {}}),
             {.kind = 10, .app = "Zoom", .speakers = ""}},
        Case{"EmptyNamesKeepTheirTabs", Event(payload::SpeakerChanged{"Zoom", {"", "", ""}}),
             {.kind = 10, .app = "Zoom", .speakers = "\t\t"}},
        Case{"TabInsideANameIsNotEscaped",
             Event(payload::SpeakerChanged{"Zoom", {"A\tB", "C"}}),
             {.kind = 10, .app = "Zoom", .speakers = "A\tB\tC"}},
        Case{"NulInOneNameEmptiesTheField",
             Event(payload::SpeakerChanged{"Zoom", {"Ann", "B\0b"s, "Cy"}}),
             {.kind = 10, .app = "Zoom", .speakers = ""}}));

// The library lends each record for one call only and builds it afresh for
// every call: a callback that scribbles over its strings affects nobody else.
void scribble(const quorvel_event_t* record, void* user_data) {
  auto* seen = static_cast<std::vector<Snapshot>*>(user_data);
  seen->push_back(snapshot(*record));
  for (const char* text : {record->app, record->speakers}) {
    if (text != nullptr && *text != '\0') const_cast<char*>(text)[0] = '#';
  }
}

TEST(Record, EachDeliveryBuildsItsOwnStrings) {
  const Event event(payload::SpeakerChanged{"Zoom", {"Ann", "Bob"}});
  std::vector<Snapshot> seen;
  ffi::deliver(event, scribble, &seen);
  ffi::deliver(event, scribble, &seen);
  const Snapshot expected{.kind = 10, .app = "Zoom", .speakers = "Ann\tBob"};
  EXPECT_EQ(seen, (std::vector<Snapshot>{expected, expected}));
  EXPECT_EQ(event.as<payload::SpeakerChanged>().app, "Zoom");
}

void remember_user_data(const quorvel_event_t*, void* user_data) {
  *static_cast<void**>(user_data) = user_data;
}

TEST(Record, HandsBackUserDataUnchanged) {
  void* slot = nullptr;
  ffi::deliver(Event::permissions_granted(), remember_user_data, &slot);
  EXPECT_EQ(slot, &slot);
}

}  // namespace
}  // namespace quorvel::ffi_test

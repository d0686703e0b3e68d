/* Prints one line per record of the table below through examples/listen.c's
 * own print_event; listen_format_check.py compares the lines with what
 * examples/listen.py prints for the same events (json.dumps of the event's
 * dict). The records hold what is hard to print right: every kind, quotes,
 * backslashes, control characters, DEL, non-ASCII text, TAB-joined speakers,
 * no speakers, and bytes that are not UTF-8. */
#define main listen_main
#include "../../examples/listen.c"
#undef main

int main(void) {
  static const quorvel_event_t events[] = {
      {.kind = QUORVEL_EVENT_PERMISSION_STATUS,
       .permission = QUORVEL_PERMISSION_SCREEN_CAPTURE,
       .status = QUORVEL_PERMISSION_STATE_DENIED},
      {.kind = QUORVEL_EVENT_PERMISSIONS_GRANTED},
      {.kind = QUORVEL_EVENT_MEETING_DETECTED, .app = "zoom.us"},
      {.kind = QUORVEL_EVENT_MEETING_UPDATED,
       .app = "Microsoft Teams",
       .title = "\"Weekly\" \\ sync\n\r\t\b\f\x01\x1f\x7f caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80"},
      {.kind = QUORVEL_EVENT_MEETING_ENDED, .app = ""},
      {.kind = QUORVEL_EVENT_RECORDING_STARTED, .app = "Google Chrome"},
      {.kind = QUORVEL_EVENT_RECORDING_ENDED, .app = "Google Chrome"},
      {.kind = QUORVEL_EVENT_RECORDING_READY,
       .app = "zoom.us",
       .mixed_path = "/tmp/out/mixed.wav",
       .others_path = "/tmp/out/others.wav",
       .self_path = ""},
      {.kind = QUORVEL_EVENT_CAPTURE_STATUS, .capture_kind = QUORVEL_CAPTURE_VIDEO, .capturing = 1},
      {.kind = QUORVEL_EVENT_CAPTURE_STATUS, .capture_kind = QUORVEL_CAPTURE_AUDIO, .capturing = 0},
      {.kind = QUORVEL_EVENT_ERROR,
       .message = "system audio tap not yet implemented on this platform"},
      {.kind = QUORVEL_EVENT_SPEAKER_CHANGED, .app = "zoom.us", .speakers = "Ann\tBob \"B\"\t\xc3\x89va"},
      {.kind = QUORVEL_EVENT_SPEAKER_CHANGED, .app = "zoom.us", .speakers = ""},
      {.kind = QUORVEL_EVENT_SPEAKER_CHANGED, .app = "zoom.us", .speakers = "\t"},
      /* Not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate. */
      {.kind = QUORVEL_EVENT_ERROR, .message = "a\xff" "b\xc3"},
      {.kind = QUORVEL_EVENT_ERROR, .message = "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80"},
  };
  size_t i;
  for (i = 0; i < sizeof events / sizeof events[0]; ++i) print_event(&events[i], stdout);
  return 0;
}

/* listen: prints every quorvel event, one line each, until Ctrl-C.
 *
 *   listen [--seconds N] [--output-dir DIR] [--auto-record]
 *
 * Events arrive on whatever thread raises them (this one inside
 * quorvel_start, the library's monitor thread otherwise), so each line is
 * built first and written with one call. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorvel.h"

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signo) {
  (void)signo;
  stop_requested = 1;
}

static const char *kind_name(int32_t kind) {
  static const char *const names[] = {
      "PermissionStatus", "PermissionsGranted", "MeetingDetected", "MeetingUpdated",
      "MeetingEnded",     "RecordingStarted",   "RecordingEnded",  "RecordingReady",
      "CaptureStatus",    "Error",              "SpeakerChanged",
  };
  return kind >= 0 && kind < (int32_t)(sizeof names / sizeof names[0]) ? names[kind] : "Unknown";
}

static const char *enum_name(int32_t value, const char *const *names, int32_t count) {
  return value >= 0 && value < count ? names[value] : "Unknown";
}

/* Writes ` key="value"` with control characters escaped, so that one event
 * stays one line whatever its texts hold; the TABs between speakers show
 * as \t. */
static void put_text(FILE *line, const char *key, const char *value) {
  const unsigned char *p;
  if (value == NULL) return;
  fprintf(line, " %s=\"", key);
  for (p = (const unsigned char *)value; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') {
      fprintf(line, "\\%c", *p);
    } else if (*p == '\t') {
      fputs("\\t", line);
    } else if (*p < 0x20 || *p == 0x7F) {
      fprintf(line, "\\x%02X", *p);
    } else {
      fputc(*p, line);
    }
  }
  fputc('"', line);
}

static void print_event(const quorvel_event_t *event, void *user_data) {
  static const char *const permissions[] = {"Microphone", "ScreenCapture", "Accessibility"};
  static const char *const states[] = {"Granted", "NotRequested", "Denied"};
  static const char *const captures[] = {"Audio", "Video"};
  FILE *out = user_data;
  char *text = NULL;
  size_t length = 0;
  FILE *line = open_memstream(&text, &length);
  if (line == NULL) return;

  fputs(kind_name(event->kind), line);
  put_text(line, "app", event->app);
  put_text(line, "title", event->title);
  put_text(line, "mixed_path", event->mixed_path);
  put_text(line, "others_path", event->others_path);
  put_text(line, "self_path", event->self_path);
  put_text(line, "message", event->message);
  put_text(line, "speakers", event->speakers);
  if (event->kind == QUORVEL_EVENT_PERMISSION_STATUS) {
    fprintf(line, " permission=%s status=%s", enum_name(event->permission, permissions, 3),
            enum_name(event->status, states, 3));
  } else if (event->kind == QUORVEL_EVENT_CAPTURE_STATUS) {
    fprintf(line, " capture_kind=%s capturing=%d", enum_name(event->capture_kind, captures, 2),
            (int)event->capturing);
  }
  fputc('\n', line);
  if (fclose(line) == 0) {
    fputs(text, out);
    fflush(out);
  }
  free(text);
}

static void usage(FILE *to) {
  fputs("usage: listen [--seconds N] [--output-dir DIR] [--auto-record]\n"
        "Prints every meeting event until Ctrl-C (or for N seconds).\n",
        to);
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  double seconds = -1; /* run until a signal */
  const char *output_dir = NULL;
  int auto_record = 0;
  struct sigaction action;
  quorvel_t *q;
  double deadline;
  int i;

  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char *end;
      errno = 0;
      seconds = strtod(argv[++i], &end);
      if (errno != 0 || *end != '\0' || seconds < 0) {
        fprintf(stderr, "listen: --seconds needs a number of seconds, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (strcmp(argv[i], "--output-dir") == 0 && i + 1 < argc) {
      output_dir = argv[++i];
    } else if (strcmp(argv[i], "--auto-record") == 0) {
      auto_record = 1;
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }

  memset(&action, 0, sizeof action);
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  q = quorvel_new();
  quorvel_on(q, print_event, stdout);
  if (output_dir != NULL) quorvel_set_output_dir(q, output_dir);
  if (auto_record) quorvel_auto_record(q);
  if (quorvel_start(q) != 0) {
    fprintf(stderr, "listen: could not start monitoring\n");
    quorvel_free(q);
    return 1;
  }
  fprintf(stderr, "listen: quorvel %s listening; Ctrl-C stops\n", quorvel_version());

  deadline = seconds >= 0 ? now_seconds() + seconds : -1;
  while (!stop_requested && (deadline < 0 || now_seconds() < deadline)) {
    struct timespec tick = {0, 50 * 1000 * 1000};
    nanosleep(&tick, NULL); /* a signal cuts it short */
  }

  /* Stop before free: a recorder freed while monitoring would live on. */
  quorvel_stop(q);
  quorvel_free(q);
  fprintf(stderr, "listen: stopped\n");
  return 0;
}

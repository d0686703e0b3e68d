/* c_host: the C face under test, driven by the Linux layer's pytest suite.
 *
 *   c_host [--listeners N] [--auto-record] [--record-on-detect]
 *          [--record-on-end] [--stop-on-started]
 *          [--output-dir DIR] [--rate HZ] [--wait-ready SECONDS]
 *
 * Starts N handles and prints every event of every handle as one JSON line:
 *   {"listener": i, "main_thread": true|false, "kind": "...", <fields>}
 * Each line on stdin is a command for every handle: start, stop, record, or
 * exit (exit(0) at once, without a stop); each is answered with a line of
 * kind "Returned" once it returned. At the end of stdin, or on SIGINT or
 * SIGTERM, it stops every handle, waits (up to --wait-ready seconds, default
 * 10) until each recording that started has reported RecordingReady, frees
 * the handles and their user_data (so that AddressSanitizer catches a
 * callback after the free), lingers a moment and exits 0.
 * With --record-on-detect each MeetingDetected handler calls quorvel_record;
 * with --record-on-end each MeetingEnded handler does so 50 ms in; with
 * --stop-on-started each RecordingStarted handler calls quorvel_stop. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quorvel.h"

#define MAX_LISTENERS 8

struct listener {
  int index;
  quorvel_t *handle;
};

static struct listener *listeners[MAX_LISTENERS];
static int record_on_detect = 0, record_on_end = 0, stop_on_started = 0;
static pthread_t main_thread;
static pthread_mutex_t out_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t out_cv = PTHREAD_COND_INITIALIZER;
static int recordings_open = 0; /* RecordingStarted not yet followed by RecordingReady */

static const char *kind_name(int32_t kind) {
  static const char *const names[] = {
      "PermissionStatus", "PermissionsGranted", "MeetingDetected", "MeetingUpdated",
      "MeetingEnded",     "RecordingStarted",   "RecordingEnded",  "RecordingReady",
      "CaptureStatus",    "Error",              "SpeakerChanged",
  };
  return kind >= 0 && kind <= 10 ? names[kind] : "Unknown";
}

/* A JSON string of the text up to a NUL or `stop`; returns where it ended. */
static const char *put_string(FILE *out, const char *value, char stop) {
  const unsigned char *p;
  fputc('"', out);
  for (p = (const unsigned char *)value; *p && *p != (unsigned char)stop; ++p) {
    if (*p == '"' || *p == '\\') fprintf(out, "\\%c", *p);
    else if (*p < 0x20) fprintf(out, "\\u%04x", *p);
    else fputc(*p, out);
  }
  fputc('"', out);
  return (const char *)p;
}

static void put_json(FILE *out, const char *key, const char *value) {
  if (value == NULL) return;
  fprintf(out, ", \"%s\": ", key);
  put_string(out, value, '\0');
}

/* The speakers as the Python face gives them: a list (the C record joins
   them with a TAB each; "" is no speakers). */
static void put_speakers(FILE *out, const char *value) {
  const char *p = value;
  fputs(", \"speakers\": [", out);
  while (p != NULL && *p) {
    if (p != value) fputs(", ", out);
    p = put_string(out, p, '\t');
    if (*p == '\t') ++p;
  }
  fputc(']', out);
}

static void on_event(const quorvel_event_t *event, void *user_data) {
  const struct listener *self = user_data;
  char *text = NULL;
  size_t length = 0;
  FILE *line = open_memstream(&text, &length);
  if (line == NULL) return;
  fprintf(line, "{\"listener\": %d, \"main_thread\": %s, \"kind\": \"%s\"", self->index,
          pthread_equal(pthread_self(), main_thread) ? "true" : "false", kind_name(event->kind));
  put_json(line, "app", event->app);
  put_json(line, "title", event->title);
  put_json(line, "mixed_path", event->mixed_path);
  put_json(line, "others_path", event->others_path);
  put_json(line, "self_path", event->self_path);
  put_json(line, "message", event->message);
  if (event->kind == QUORVEL_EVENT_SPEAKER_CHANGED) put_speakers(line, event->speakers);
  if (event->kind == QUORVEL_EVENT_CAPTURE_STATUS)
    fprintf(line, ", \"capture_kind\": %d, \"capturing\": %s", (int)event->capture_kind,
            event->capturing ? "true" : "false");
  fputs("}\n", line);
  if (fclose(line) == 0) {
    pthread_mutex_lock(&out_mu);
    fputs(text, stdout);
    fflush(stdout);
    if (event->kind == QUORVEL_EVENT_RECORDING_STARTED) ++recordings_open;
    if (event->kind == QUORVEL_EVENT_RECORDING_READY && recordings_open > 0) --recordings_open;
    pthread_cond_broadcast(&out_cv);
    pthread_mutex_unlock(&out_mu);
  }
  free(text);
  if (record_on_detect && event->kind == QUORVEL_EVENT_MEETING_DETECTED) quorvel_record(self->handle);
  if (record_on_end && event->kind == QUORVEL_EVENT_MEETING_ENDED) {
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL); /* lands while the meeting's end is being delivered */
    quorvel_record(self->handle);
  }
  if (stop_on_started && event->kind == QUORVEL_EVENT_RECORDING_STARTED) quorvel_stop(self->handle);
}

static void say(const char *command) {
  pthread_mutex_lock(&out_mu);
  printf("{\"listener\": 0, \"main_thread\": true, \"kind\": \"Returned\", \"command\": \"%s\"}\n",
         command);
  fflush(stdout);
  pthread_mutex_unlock(&out_mu);
}

static void on_signal(int signo) { (void)signo; }

int main(int argc, char **argv) {
  int count = 1, auto_record = 0, i;
  const char *output_dir = NULL;
  long rate = -1;
  double wait_ready = 10;
  char buffer[256];
  struct timespec until;
  struct sigaction action;

  for (i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--listeners") && i + 1 < argc) count = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--auto-record")) auto_record = 1;
    else if (!strcmp(argv[i], "--record-on-detect")) record_on_detect = 1;
    else if (!strcmp(argv[i], "--record-on-end")) record_on_end = 1;
    else if (!strcmp(argv[i], "--stop-on-started")) stop_on_started = 1;
    else if (!strcmp(argv[i], "--output-dir") && i + 1 < argc) output_dir = argv[++i];
    else if (!strcmp(argv[i], "--rate") && i + 1 < argc) rate = atol(argv[++i]);
    else if (!strcmp(argv[i], "--wait-ready") && i + 1 < argc) wait_ready = atof(argv[++i]);
    else {
      fprintf(stderr, "c_host: bad argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if (count < 1 || count > MAX_LISTENERS) return 2;
  main_thread = pthread_self();

  /* No SA_RESTART: a signal ends the wait for stdin. */
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  for (i = 0; i < count; ++i) {
    listeners[i] = calloc(1, sizeof *listeners[i]);
    if (listeners[i] == NULL) return 1;
    listeners[i]->index = i;
    listeners[i]->handle = quorvel_new();
    quorvel_on(listeners[i]->handle, on_event, listeners[i]);
    if (auto_record) quorvel_auto_record(listeners[i]->handle);
    if (output_dir) quorvel_set_output_dir(listeners[i]->handle, output_dir);
    if (rate >= 0) quorvel_set_sample_rate(listeners[i]->handle, (uint32_t)rate);
  }
  for (i = 0; i < count; ++i) {
    if (quorvel_start(listeners[i]->handle) != 0) return 1;
  }
  while (fgets(buffer, sizeof buffer, stdin) != NULL) {
    buffer[strcspn(buffer, "\n")] = '\0';
    if (!strcmp(buffer, "exit")) exit(0);
    for (i = 0; i < count; ++i) {
      if (!strcmp(buffer, "start")) quorvel_start(listeners[i]->handle);
      else if (!strcmp(buffer, "stop")) quorvel_stop(listeners[i]->handle);
      else if (!strcmp(buffer, "record")) quorvel_record(listeners[i]->handle);
    }
    say(buffer);
  }
  for (i = 0; i < count; ++i) quorvel_stop(listeners[i]->handle);
  say("stop");

  /* The platform thread finishes a recording's files after the stop and
   * reports RecordingReady on its own thread. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += (time_t)wait_ready;
  pthread_mutex_lock(&out_mu);
  while (recordings_open > 0) {
    if (pthread_cond_timedwait(&out_cv, &out_mu, &until) != 0) break;
  }
  pthread_mutex_unlock(&out_mu);

  for (i = 0; i < count; ++i) {
    quorvel_free(listeners[i]->handle);
    free(listeners[i]);
  }
  {
    struct timespec linger = {0, 300 * 1000 * 1000};
    nanosleep(&linger, NULL);
  }
  return 0;
}

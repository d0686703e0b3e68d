/* listen: prints every quorvel event as one JSON line.
 *
 *   listen [--auto-record] [--output-dir DIR] [--sample-rate HZ] [--seconds N]
 *
 * The same flags and the same output as examples/listen.py, so that one can
 * replace the other in a pipeline: on stdout one JSON object per event, with
 * the keys of the Python face's event dict in its order, and nothing else; on
 * stderr a notice once listening and another when stopped. Runs until Ctrl-C
 * or SIGTERM, or for N seconds (fractional, or "inf" for until stopped).
 * Status 0 after a stop, 1 if monitoring cannot start, 2 for a bad flag.
 *
 * Two differences follow from the C record: it has no process id, so
 * MeetingDetected carries no "pid" key; and it joins the speakers with TAB,
 * so a name that holds a TAB comes out as two names.
 *
 * Events arrive on whatever thread raises them (this one inside
 * quorvel_start, a platform thread for meeting reports), so each line is
 * built first and written with one call. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quorvel.h"

#define PROG "listen"

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signo) {
  (void)signo;
  stop_requested = 1;
}

static const char *name_of(int32_t value, const char *const *names, int32_t count) {
  return value >= 0 && value < count ? names[value] : "Unknown";
}

/* The length of the well-formed UTF-8 sequence at p, or 0 if there is none
 * (a stray continuation byte, an overlong form, a surrogate, a value above
 * U+10FFFF, or a sequence cut short). */
static size_t utf8_sequence(const unsigned char *p) {
  size_t length, i;
  unsigned long code;
  if (p[0] < 0x80) return 1;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
    code = p[0] & 0x1Fu;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    code = p[0] & 0x0Fu;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    code = p[0] & 0x07u;
  } else {
    return 0;
  }
  for (i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0; /* also stops at the closing NUL */
    code = (code << 6) | (p[i] & 0x3Fu);
  }
  if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
      (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
    return 0;
  }
  return length;
}

/* Writes the bytes [p, end) as the inside of a JSON string, escaped as
 * Python's json.dumps(..., ensure_ascii=False) escapes them; a byte that is
 * not part of well-formed UTF-8 becomes U+FFFD, so every line stays valid
 * JSON. */
static void put_chars(FILE *line, const char *begin, const char *end) {
  const unsigned char *p = (const unsigned char *)begin;
  while (p < (const unsigned char *)end) {
    size_t length = utf8_sequence(p);
    if (length == 0) {
      fputs("\xEF\xBF\xBD", line); /* U+FFFD */
      ++p;
      continue;
    }
    switch (*p) {
      case '"': fputs("\\\"", line); break;
      case '\\': fputs("\\\\", line); break;
      case '\n': fputs("\\n", line); break;
      case '\r': fputs("\\r", line); break;
      case '\t': fputs("\\t", line); break;
      case '\b': fputs("\\b", line); break;
      case '\f': fputs("\\f", line); break;
      default:
        if (*p < 0x20) {
          fprintf(line, "\\u%04x", *p);
        } else {
          fwrite(p, 1, length, line);
        }
    }
    p += length;
  }
}

/* `, "key": "text"` */
static void put_text(FILE *line, const char *key, const char *text) {
  fprintf(line, ", \"%s\": \"", key);
  put_chars(line, text, text + strlen(text));
  fputc('"', line);
}

/* `, "speakers": ["a", "b"]` from the TAB-joined names ("" is no name). */
static void put_speakers(FILE *line, const char *joined) {
  const char *name = joined;
  fputs(", \"speakers\": [", line);
  while (*joined != '\0') {
    const char *tab = strchr(name, '\t');
    const char *end = tab != NULL ? tab : name + strlen(name);
    if (name != joined) fputs(", ", line);
    fputc('"', line);
    put_chars(line, name, end);
    fputc('"', line);
    if (tab == NULL) break;
    name = tab + 1;
  }
  fputc(']', line);
}

static void print_event(const quorvel_event_t *event, void *user_data) {
  static const char *const kinds[] = {
      "PermissionStatus", "PermissionsGranted", "MeetingDetected", "MeetingUpdated",
      "MeetingEnded",     "RecordingStarted",   "RecordingEnded",  "RecordingReady",
      "CaptureStatus",    "Error",              "SpeakerChanged",
  };
  static const char *const permissions[] = {"Microphone", "ScreenCapture", "Accessibility"};
  static const char *const states[] = {"Granted", "NotRequested", "Denied"};
  static const char *const captures[] = {"Audio", "Video"};
  FILE *out = user_data;
  char *text = NULL;
  size_t length = 0;
  FILE *line = open_memstream(&text, &length);
  if (line == NULL) return;

  fprintf(line, "{\"kind\": \"%s\"", name_of(event->kind, kinds, 11));
  switch (event->kind) {
    case QUORVEL_EVENT_PERMISSION_STATUS:
      fprintf(line, ", \"permission\": \"%s\", \"status\": \"%s\"",
              name_of(event->permission, permissions, 3), name_of(event->status, states, 3));
      break;
    case QUORVEL_EVENT_MEETING_DETECTED:
    case QUORVEL_EVENT_MEETING_ENDED:
    case QUORVEL_EVENT_RECORDING_STARTED:
    case QUORVEL_EVENT_RECORDING_ENDED:
      put_text(line, "app", event->app);
      break;
    case QUORVEL_EVENT_MEETING_UPDATED:
      put_text(line, "app", event->app);
      put_text(line, "title", event->title);
      break;
    case QUORVEL_EVENT_RECORDING_READY:
      put_text(line, "app", event->app);
      put_text(line, "mixed_path", event->mixed_path);
      put_text(line, "others_path", event->others_path);
      put_text(line, "self_path", event->self_path);
      break;
    case QUORVEL_EVENT_CAPTURE_STATUS:
      fprintf(line, ", \"capture_kind\": \"%s\", \"capturing\": %s",
              name_of(event->capture_kind, captures, 2), event->capturing ? "true" : "false");
      break;
    case QUORVEL_EVENT_ERROR:
      put_text(line, "message", event->message);
      break;
    case QUORVEL_EVENT_SPEAKER_CHANGED:
      put_text(line, "app", event->app);
      put_speakers(line, event->speakers);
      break;
    default: /* PermissionsGranted: the kind alone */
      break;
  }
  fputs("}\n", line);
  if (fclose(line) == 0 && (fputs(text, out) == EOF || fflush(out) == EOF)) {
    /* No one reads any more: stop the way a signal does. */
    kill(getpid(), SIGTERM);
  }
  free(text);
}

static void usage(FILE *to) {
  fputs("usage: " PROG
        " [-h] [--auto-record] [--output-dir DIR] [--sample-rate HZ] [--seconds N]\n",
        to);
}

static int bad_flag(const char *flag, const char *problem, const char *value) {
  usage(stderr);
  fprintf(stderr, PROG ": error: argument %s: %s: '%s'\n", flag, problem, value);
  return 2;
}

/* Reads --seconds: a decimal number, 0 or more, or inf; NaN, negatives and
 * hexadecimal refused. */
static int read_seconds(const char *text, double *seconds) {
  char *end;
  if (strpbrk(text, "xX") != NULL) return 0;
  errno = 0;
  *seconds = strtod(text, &end);
  return end != text && *end == '\0' && !isnan(*seconds) && *seconds >= 0 &&
         (errno == 0 || isinf(*seconds));
}

/* Reads --sample-rate: decimal digits only, from 1 to 4294967295. */
static int read_sample_rate(const char *text, uint32_t *hz) {
  unsigned long long value = 0;
  const char *p;
  if (*text == '\0') return 0;
  for (p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (unsigned long long)(*p - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  *hz = (uint32_t)value;
  return value >= 1;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  double seconds = INFINITY;
  const char *output_dir = NULL;
  uint32_t sample_rate = 0;
  int has_sample_rate = 0;
  int auto_record = 0;
  struct sigaction action;
  quorvel_t *q;
  double deadline;
  int i;

  for (i = 1; i < argc; ++i) {
    /* --flag VALUE or --flag=VALUE, for the flags that take a value. */
    enum { SECONDS, SAMPLE_RATE, OUTPUT_DIR, VALUE_FLAGS };
    static const char *const value_flags[VALUE_FLAGS] = {"--seconds", "--sample-rate",
                                                         "--output-dir"};
    const char *arg = argv[i];
    const char *equals = strchr(arg, '=');
    size_t name_length = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
    const char *value = equals != NULL ? equals + 1 : NULL;
    int flag, f;
    for (flag = -1, f = 0; f < VALUE_FLAGS; ++f) {
      if (strlen(value_flags[f]) == name_length && strncmp(arg, value_flags[f], name_length) == 0) {
        flag = f;
      }
    }
    if (flag < 0) {
      if (strcmp(arg, "--auto-record") == 0) {
        auto_record = 1;
        continue;
      }
      if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
        usage(stdout);
        fputs("\nPrint every meeting event as one JSON line, until Ctrl-C or SIGTERM.\n", stdout);
        return 0;
      }
      usage(stderr);
      fprintf(stderr, PROG ": error: unrecognized arguments: %s\n", arg);
      return 2;
    }
    if (value == NULL) {
      if (i + 1 >= argc) {
        usage(stderr);
        fprintf(stderr, PROG ": error: argument %s: expected one argument\n", arg);
        return 2;
      }
      value = argv[++i];
    }
    if (flag == SECONDS) {
      if (!read_seconds(value, &seconds)) {
        return bad_flag(value_flags[flag], "must be a number 0 or more, or inf", value);
      }
    } else if (flag == SAMPLE_RATE) {
      if (!read_sample_rate(value, &sample_rate)) {
        return bad_flag(value_flags[flag], "must be a whole number of Hz from 1 to 4294967295",
                        value);
      }
      has_sample_rate = 1;
    } else { /* OUTPUT_DIR */
      /* The library takes any path and only uses it when it writes a
       * recording; a command-line tool should say at once that it cannot. */
      struct stat st;
      if (stat(value, &st) != 0) return bad_flag(value_flags[flag], "no such directory", value);
      if (!S_ISDIR(st.st_mode)) return bad_flag(value_flags[flag], "not a directory", value);
      output_dir = value;
    }
  }

  memset(&action, 0, sizeof action);
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  /* A reader that quits (listen | head -1) makes a write fail with EPIPE
   * instead of killing the process; print_event then stops the run. */
  signal(SIGPIPE, SIG_IGN);

  q = quorvel_new();
  quorvel_on(q, print_event, stdout);
  if (auto_record) quorvel_auto_record(q);
  if (output_dir != NULL) quorvel_set_output_dir(q, output_dir);
  if (has_sample_rate) quorvel_set_sample_rate(q, sample_rate);
  if (quorvel_start(q) != 0) {
    fprintf(stderr, PROG ": could not start monitoring\n");
    quorvel_free(q);
    return 1;
  }
  fprintf(stderr, PROG ": quorvel %s listening; Ctrl-C stops\n", quorvel_version());

  deadline = now_seconds() + seconds; /* inf stays inf */
  while (!stop_requested && now_seconds() < deadline) {
    struct timespec tick = {0, 50 * 1000 * 1000};
    nanosleep(&tick, NULL); /* a signal cuts it short */
  }

  /* The stop returns once a recording's files are finished and its last
   * events printed, so the process may end right after. */
  quorvel_stop(q);
  quorvel_free(q);
  fprintf(stderr, PROG ": stopped\n");
  return 0;
}

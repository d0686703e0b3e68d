/* The C interface as a C host uses it: only quorvel.h, linked against the
 * shared library where it is built. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvel.h"

static int failures = 0;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                            \
    }                                                                        \
  } while (0)

#define CHECK_STR(actual, expected)                                              \
  do {                                                                           \
    const char *a_ = (actual), *e_ = (expected);                                 \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                     \
      fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, \
              #actual, a_ ? a_ : "(null)", e_);                                  \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* ---- A log of deliveries ---------------------------------------------- */

enum { kMaxEntries = 16 };

struct entry {
  char who;        /* 'A' or 'B': which callback function */
  void *user_data; /* as received */
  int32_t kind;
  int empty;       /* every pointer null, every integer 0 */
  pthread_t thread;
};

static struct entry entries[kMaxEntries];
static int entry_count = 0;

static void reset_log(void) { entry_count = 0; }

static int record_is_empty(const quorvel_event_t *e) {
  return e->app == NULL && e->title == NULL && e->mixed_path == NULL &&
         e->others_path == NULL && e->self_path == NULL && e->message == NULL &&
         e->speakers == NULL && e->permission == 0 && e->status == 0 &&
         e->capture_kind == 0 && e->capturing == 0;
}

static void log_entry(char who, const quorvel_event_t *e, void *user_data) {
  if (entry_count == kMaxEntries) return;
  entries[entry_count].who = who;
  entries[entry_count].user_data = user_data;
  entries[entry_count].kind = e->kind;
  entries[entry_count].empty = record_is_empty(e);
  entries[entry_count].thread = pthread_self();
  ++entry_count;
}

static void callback_a(const quorvel_event_t *e, void *user_data) { log_entry('A', e, user_data); }
static void callback_b(const quorvel_event_t *e, void *user_data) { log_entry('B', e, user_data); }

static int entry_is(int i, char who, void *user_data, int32_t kind) {
  return i < entry_count && entries[i].who == who && entries[i].user_data == user_data &&
         entries[i].kind == kind;
}

/* ---- Capturing what a call writes to stderr ---------------------------- */

static char captured[256];

static const char *stderr_of(void (*call)(void)) {
  FILE *sink = tmpfile();
  int saved;
  size_t n;
  if (sink == NULL) {
    perror("tmpfile");
    exit(2);
  }
  fflush(stderr);
  saved = dup(2);
  dup2(fileno(sink), 2);
  call();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  rewind(sink);
  n = fread(captured, 1, sizeof captured - 1, sink);
  captured[n] = '\0';
  fclose(sink);
  return captured;
}

/* ---- Tests ------------------------------------------------------------- */

static void test_version(void) {
  const char *first = quorvel_version(); /* before any handle exists */
  CHECK_STR(first, "0.2.1");
  CHECK_STR(first, QUORVEL_VERSION_STRING);
  CHECK(quorvel_version() == first);
}

static void test_start_delivers_permissions_granted_before_returning(void) {
  int marker = 0;
  quorvel_t *q = quorvel_new();
  CHECK(q != NULL);
  reset_log();
  quorvel_on(q, callback_a, &marker);
  CHECK(quorvel_start(q) == 0);
  CHECK(entry_count == 1);
  CHECK(entry_is(0, 'A', &marker, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  CHECK(entries[0].empty);
  CHECK(pthread_equal(entries[0].thread, pthread_self()));
  quorvel_stop(q);
  /* Start, stop, start: each start delivers it again. */
  CHECK(quorvel_start(q) == 0);
  CHECK(entry_count == 2 && entry_is(1, 'A', &marker, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  quorvel_stop(q);
  quorvel_free(q);
}

static void test_callbacks_in_registration_order(void) {
  int a = 0;
  quorvel_t *q = quorvel_new();
  reset_log();
  quorvel_on(q, callback_a, &a);
  quorvel_on(q, callback_b, NULL);
  quorvel_on(q, callback_a, &a); /* the same pair again runs again */
  CHECK(quorvel_start(q) == 0);
  CHECK(entry_count == 3);
  CHECK(entry_is(0, 'A', &a, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  CHECK(entry_is(1, 'B', NULL, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  CHECK(entry_is(2, 'A', &a, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  quorvel_stop(q);
  quorvel_free(q);
}

static void test_null_callback_is_ignored(void) {
  int a = 0;
  quorvel_t *q = quorvel_new();
  reset_log();
  quorvel_on(q, NULL, &a);
  quorvel_on(q, callback_a, &a);
  CHECK(quorvel_start(q) == 0);
  CHECK(entry_count == 1 && entry_is(0, 'A', &a, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  quorvel_stop(q);
  quorvel_free(q);
}

static void test_record_without_meeting_delivers_nothing(void) {
  quorvel_t *q = quorvel_new();
  reset_log();
  quorvel_on(q, callback_a, NULL);
  quorvel_record(q);
  CHECK(entry_count == 0);
  quorvel_free(q);
}

static void test_two_handles_are_independent(void) {
  int a = 0;
  quorvel_t *one = quorvel_new();
  quorvel_t *two = quorvel_new();
  CHECK(one != NULL && two != NULL && one != two);
  reset_log();
  quorvel_on(one, callback_a, &a);
  CHECK(quorvel_start(two) == 0);
  CHECK(entry_count == 0);
  CHECK(quorvel_start(one) == 0);
  CHECK(entry_count == 1 && entry_is(0, 'A', &a, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  quorvel_stop(one);
  quorvel_stop(two);
  quorvel_free(two);
  quorvel_free(one);
}

/* Every handle-taking function given NULL reports it, once, as one line. */
static int32_t start_result;
static void null_on(void) { quorvel_on(NULL, callback_a, NULL); }
static void null_on_null_callback(void) { quorvel_on(NULL, NULL, NULL); }
static void null_auto_record(void) { quorvel_auto_record(NULL); }
static void null_record(void) { quorvel_record(NULL); }
static void null_set_output_dir(void) { quorvel_set_output_dir(NULL, "/tmp"); }
static void null_set_sample_rate(void) { quorvel_set_sample_rate(NULL, 8000); }
static void null_start(void) { start_result = quorvel_start(NULL); }
static void null_stop(void) { quorvel_stop(NULL); }

struct call_case {
  const char *name;
  void (*call)(void);
};

static void test_null_handle_is_reported(void) {
  static const struct call_case cases[] = {
      {"quorvel_on", null_on},
      {"quorvel_on with a null callback", null_on_null_callback},
      {"quorvel_auto_record", null_auto_record},
      {"quorvel_record", null_record},
      {"quorvel_set_output_dir", null_set_output_dir},
      {"quorvel_set_sample_rate", null_set_sample_rate},
      {"quorvel_start", null_start},
      {"quorvel_stop", null_stop},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *written = stderr_of(cases[i].call);
    if (strcmp(written, "quorvel: null handle\n") != 0) {
      fprintf(stderr, "%s(NULL) wrote \"%s\"\n", cases[i].name, written);
      ++failures;
    }
  }
  start_result = 0;
  stderr_of(null_start);
  CHECK(start_result == -1);
}

/* Calls that must write nothing at all. */
static quorvel_t *quiet_handle;
static int quiet_marker;
static void free_null(void) { quorvel_free(NULL); }
static void dir_null_both(void) { quorvel_set_output_dir(NULL, NULL); }
static void dir_invalid_null_handle(void) { quorvel_set_output_dir(NULL, "/tmp/\xFF"); }
static void dir_surrogate_null_handle(void) { quorvel_set_output_dir(NULL, "\xED\xA0\x80"); }
static void dir_null_path(void) { quorvel_set_output_dir(quiet_handle, NULL); }
static void dir_overlong(void) { quorvel_set_output_dir(quiet_handle, "\xC0\xAF"); }
static void dir_valid(void) { quorvel_set_output_dir(quiet_handle, ""); }
static void on_null_callback(void) { quorvel_on(quiet_handle, NULL, &quiet_marker); }
static void version(void) { (void)quorvel_version(); }
static void full_session(void) {
  quorvel_on(quiet_handle, callback_a, &quiet_marker);
  quorvel_set_sample_rate(quiet_handle, 0);
  quorvel_auto_record(quiet_handle);
  quorvel_record(quiet_handle);
  quorvel_stop(quiet_handle); /* never started */
  (void)quorvel_start(quiet_handle);
  quorvel_stop(quiet_handle);
  quorvel_stop(quiet_handle);
}

static void test_quiet_calls(void) {
  static const struct call_case cases[] = {
      {"quorvel_free(NULL)", free_null},
      {"quorvel_set_output_dir(NULL, NULL)", dir_null_both},
      {"quorvel_set_output_dir(NULL, invalid byte)", dir_invalid_null_handle},
      {"quorvel_set_output_dir(NULL, surrogate)", dir_surrogate_null_handle},
      {"quorvel_set_output_dir(q, NULL)", dir_null_path},
      {"quorvel_set_output_dir(q, overlong)", dir_overlong},
      {"quorvel_set_output_dir(q, \"\")", dir_valid},
      {"quorvel_on(q, NULL, p)", on_null_callback},
      {"quorvel_version()", version},
      {"a whole session", full_session},
  };
  size_t i;
  quiet_handle = quorvel_new();
  reset_log();
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char *written = stderr_of(cases[i].call);
    if (written[0] != '\0') {
      fprintf(stderr, "%s wrote \"%s\"\n", cases[i].name, written);
      ++failures;
    }
  }
  CHECK(entry_count == 1 && entry_is(0, 'A', &quiet_marker, QUORVEL_EVENT_PERMISSIONS_GRANTED));
  quorvel_free(quiet_handle);
}

int main(void) {
  static const struct call_case tests[] = {
      {"version", test_version},
      {"start delivers PermissionsGranted", test_start_delivers_permissions_granted_before_returning},
      {"callbacks in registration order", test_callbacks_in_registration_order},
      {"null callback ignored", test_null_callback_is_ignored},
      {"record without meeting", test_record_without_meeting_delivers_nothing},
      {"two handles independent", test_two_handles_are_independent},
      {"null handle reported", test_null_handle_is_reported},
      {"quiet calls", test_quiet_calls},
  };
  size_t i;
  alarm(60); /* a hang ends the run as a failure */
  for (i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
    const int before = failures;
    tests[i].call();
    printf("%s: %s\n", failures == before ? "ok  " : "FAIL", tests[i].name);
  }
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

/* fake_app: a stand-in meeting app for the Linux layer's tests. A plain
 * libpulse client that captures a source (and discards what it reads)
 * and/or plays a sine tone into a sink, under whatever identity it is given.
 *
 *   fake_app [APP_PATH] [--binary NAME] [--app-name NAME] [--pid N] [--title TEXT]
 *            [--capture SOURCE|@default] [--play HZ] [--sink SINK]
 *            [--amplitude 0..1] [--seconds N] [--prop KEY=VALUE]... [--helper 1]
 *            [--play-after S] [--onset S] [--echo-sink SINK]
 *            [--switch-after S --switch-hz HZ] [--buffer-frames N]
 *            [--play-name NAME] [--tab-hz HZ --tab-name NAME] [--timed-from-usr1 1]
 *
 * APP_PATH is ignored, as a copy named "electron" takes the app path
 * (`electron /usr/lib/discord/app.asar`). --prop sets any client property
 * (the Flatpak ones, a claimed pipewire.sec.pid). --helper 1 opens the
 * streams in a forked child, as Chromium plays and records in its audio
 * helper; the parent waits for it and passes SIGTERM and SIGUSR1 on.
 *
 * Playback behaviours of real clients:
 *   --play-after S   the playback stream is opened only S seconds in;
 *   --onset S        the tone starts S seconds into the stream (silence
 *                    before), a mark whose place can be checked;
 *   --echo-sink SINK a second stream plays the same samples into SINK from
 *                    the same moment (the tone heard by a microphone too);
 *   --switch-after S at S seconds a second playback stream opens playing
 *                    --switch-hz, the first goes silent once the second
 *                    plays, and is closed 1.5 s later (as a browser moves a
 *                    page's sound to a new stream when the page opens the
 *                    microphone);
 *   --buffer-frames N every stream asks for buffers of N frames (default
 *                    20 ms), as a client saving power asks for large ones;
 *   --play-name NAME the playback stream's media.name (default "Playback",
 *                    as Chromium names every stream); Firefox names a
 *                    tab's streams after the page, capture (--title) and
 *                    playback alike;
 *   --tab-hz HZ      a second playback stream from the start, another tab
 *   --tab-name NAME  (music, a video) playing HZ, named NAME.
 *   --timed-from-usr1 1  the seconds of --play-after and --switch-after
 *                    count from the first SIGUSR1 (nothing timed happens
 *                    before it), so that a test can start them once the
 *                    recording runs, however long that took.
 *
 * Prints "ready" on stdout once every stream is running. Exits after N
 * seconds, on SIGTERM or SIGINT (disconnecting cleanly), or when stdin
 * closes if --seconds is not given and stdin is not a terminal. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#define RATE 48000
#define TWO_PI 6.28318530717958647692

static volatile sig_atomic_t stop_requested = 0, usr1_received = 0;
static void on_signal(int signo) {
  if (signo == SIGUSR1)
    usr1_received = 1;
  else
    stop_requested = 1;
}

static const char *binary_name = NULL, *app_name = NULL, *pid_text = NULL, *title = NULL;
static const char *capture_source = NULL, *play_sink = NULL;
static const char *echo_sink = NULL;
static double play_hz = 0, amplitude = 0.3, play_after = 0, onset = 0, switch_after = -1,
              switch_hz = 0;
static unsigned buffer_frames = RATE / 50;
static const char *play_name = "Playback", *tab_name = "Playback";
static double tab_hz = 0;
static int timed_from_usr1 = 0;
static int streams_wanted = 0, streams_ready = 0, failed = 0;
static pa_stream *capture_stream = NULL;

/* One playback stream: its tone, its own sample count, and when it goes
 * silent (in seconds of its count; negative: never). */
struct player {
  pa_stream *stream;
  double hz, silent_after;
  unsigned long long phase;
};
enum { MAIN_PLAYER, ECHO_PLAYER, SWITCH_PLAYER, TAB_PLAYER, PLAYERS };
static struct player players[PLAYERS];
static const char *extra_props[16];
static int extra_prop_count = 0;

static void fail(const char *what, pa_context *c) {
  fprintf(stderr, "fake_app: %s: %s\n", what, c ? pa_strerror(pa_context_errno(c)) : "");
  failed = 1;
}

static void stream_state(pa_stream *s, void *userdata) {
  (void)userdata;
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      if (++streams_ready == streams_wanted) {
        puts("ready");
        fflush(stdout);
      }
      break;
    case PA_STREAM_FAILED:
      fail("stream failed", pa_stream_get_context(s));
      break;
    default:
      break;
  }
}

static void on_read(pa_stream *s, size_t length, void *userdata) {
  const void *data;
  (void)length;
  (void)userdata;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &length) < 0) return;
    if (length == 0) break;
    pa_stream_drop(s);
  }
}

static void on_write(pa_stream *s, size_t length, void *userdata) {
  struct player *p = userdata;
  size_t n, i;
  int16_t *buffer;
  if (pa_stream_begin_write(s, (void **)&buffer, &length) < 0) return;
  n = length / sizeof(int16_t);
  /* The first stream falls silent from its next block on, once the second
   * has its first: the sound goes on from one to the other. */
  if (p == &players[SWITCH_PLAYER] && p->phase == 0)
    players[MAIN_PLAYER].silent_after = (double)players[MAIN_PLAYER].phase / RATE;
  for (i = 0; i < n; ++i, ++p->phase) {
    const double t = (double)p->phase / RATE;
    const int sounding = t >= onset && (p->silent_after < 0 || t < p->silent_after);
    buffer[i] = sounding ? (int16_t)(32767.0 * amplitude * sin(TWO_PI * p->hz * t)) : 0;
  }
  pa_stream_write(s, buffer, n * sizeof(int16_t), NULL, 0, PA_SEEK_RELATIVE);
}

/* A text property with the bytes given, as a client that does not check
 * them sends it: pa_proplist_sets would refuse bytes that are not UTF-8. */
static void set_text(pa_proplist *p, const char *key, const char *value) {
  pa_proplist_set(p, key, value, strlen(value) + 1);
}

static pa_proplist *identity(void) {
  pa_proplist *p = pa_proplist_new();
  if (binary_name) pa_proplist_sets(p, PA_PROP_APPLICATION_PROCESS_BINARY, binary_name);
  if (app_name) set_text(p, PA_PROP_APPLICATION_NAME, app_name);
  if (pid_text) pa_proplist_sets(p, PA_PROP_APPLICATION_PROCESS_ID, pid_text);
  for (int k = 0; k < extra_prop_count; ++k) pa_proplist_setp(p, extra_props[k]);
  return p;
}

static void start_player(pa_context *c, struct player *p, double hz, const char *sink,
                         const char *name) {
  static const pa_sample_spec spec = {PA_SAMPLE_S16LE, RATE, 1};
  pa_buffer_attr attr;
  pa_proplist *props = pa_proplist_new();
  memset(&attr, 0xff, sizeof attr);
  attr.tlength = (uint32_t)(buffer_frames * pa_frame_size(&spec));
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, name);
  p->hz = hz;
  p->stream = pa_stream_new_with_proplist(c, name, &spec, NULL, props);
  pa_proplist_free(props);
  pa_stream_set_state_callback(p->stream, stream_state, NULL);
  pa_stream_set_write_callback(p->stream, on_write, p);
  if (pa_stream_connect_playback(p->stream, sink, &attr, PA_STREAM_ADJUST_LATENCY, NULL, NULL) < 0)
    fail("connect_playback", c);
}

static void context_state(pa_context *c, void *userdata) {
  static const pa_sample_spec spec = {PA_SAMPLE_S16LE, RATE, 1};
  /* Small buffers: a low-latency client, as meeting apps are. */
  pa_buffer_attr attr;
  (void)userdata;
  memset(&attr, 0xff, sizeof attr);
  attr.fragsize = attr.tlength = (uint32_t)(buffer_frames * pa_frame_size(&spec));
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      pa_proplist *p = pa_proplist_new();
      pa_stream *s;
      set_text(p, PA_PROP_MEDIA_NAME, title ? title : "RecordStream");
      if (capture_source) {
        s = capture_stream = pa_stream_new_with_proplist(c, NULL, &spec, NULL, p);
        pa_stream_set_state_callback(s, stream_state, NULL);
        pa_stream_set_read_callback(s, on_read, NULL);
        if (pa_stream_connect_record(s, strcmp(capture_source, "@default") ? capture_source : NULL,
                                     &attr, PA_STREAM_ADJUST_LATENCY) < 0)
          fail("connect_record", c);
      }
      if (play_hz > 0 && play_after <= 0) {
        start_player(c, &players[MAIN_PLAYER], play_hz, play_sink, play_name);
        if (echo_sink) start_player(c, &players[ECHO_PLAYER], play_hz, echo_sink, play_name);
      }
      if (tab_hz > 0) start_player(c, &players[TAB_PLAYER], tab_hz, play_sink, tab_name);
      pa_proplist_free(p);
      break;
    }
    case PA_CONTEXT_FAILED:
      fail("connection", c);
      break;
    default:
      break;
  }
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  double seconds = -1, deadline, started, timeline;
  int i, watch_stdin, helper = 0;
  pa_mainloop *loop;
  pa_context *context;
  pa_proplist *props;
  struct sigaction action;

  for (i = 1; i < argc && strncmp(argv[i], "--", 2) != 0; ++i) {
  }
  for (; i + 1 < argc; i += 2) {
    const char *opt = argv[i], *val = argv[i + 1];
    if (!strcmp(opt, "--binary")) binary_name = val;
    else if (!strcmp(opt, "--app-name")) app_name = val;
    else if (!strcmp(opt, "--pid")) pid_text = val;
    else if (!strcmp(opt, "--title")) title = val;
    else if (!strcmp(opt, "--capture")) capture_source = val;
    else if (!strcmp(opt, "--play")) play_hz = atof(val);
    else if (!strcmp(opt, "--sink")) play_sink = val;
    else if (!strcmp(opt, "--amplitude")) amplitude = atof(val);
    else if (!strcmp(opt, "--seconds")) seconds = atof(val);
    else if (!strcmp(opt, "--prop") && extra_prop_count < 16) extra_props[extra_prop_count++] = val;
    else if (!strcmp(opt, "--helper")) helper = atoi(val);
    else if (!strcmp(opt, "--play-after")) play_after = atof(val);
    else if (!strcmp(opt, "--onset")) onset = atof(val);
    else if (!strcmp(opt, "--echo-sink")) echo_sink = val;
    else if (!strcmp(opt, "--switch-after")) switch_after = atof(val);
    else if (!strcmp(opt, "--switch-hz")) switch_hz = atof(val);
    else if (!strcmp(opt, "--buffer-frames")) buffer_frames = (unsigned)atoi(val);
    else if (!strcmp(opt, "--play-name")) play_name = val;
    else if (!strcmp(opt, "--tab-hz")) tab_hz = atof(val);
    else if (!strcmp(opt, "--tab-name")) tab_name = val;
    else if (!strcmp(opt, "--timed-from-usr1")) timed_from_usr1 = atoi(val);
    else break;
  }
  if (i != argc) {
    fprintf(stderr, "fake_app: bad arguments (see the comment at the top of fake_app.c)\n");
    return 2;
  }
  /* "ready" once the streams opened at the start run. */
  streams_wanted = (capture_source != NULL) +
                   (play_hz > 0 && play_after <= 0) * (1 + (echo_sink != NULL)) + (tab_hz > 0);
  for (i = 0; i < PLAYERS; ++i) players[i].silent_after = -1;

  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGUSR1, &action, NULL);

  if (helper) {
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0) {
        if (stop_requested) kill(child, SIGTERM);
        if (usr1_received) {
          usr1_received = 0;
          kill(child, SIGUSR1);
        }
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    /* The helper ends with the app, however the app ends. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    /* Its command line names no app path, as a real helper's carries only
     * switches: the options are kept, then the arguments blanked. */
    {
      const char **kept[] = {&binary_name, &app_name,  &pid_text,  &title,   &capture_source,
                             &play_sink,   &echo_sink, &play_name, &tab_name};
      size_t k;
      for (k = 0; k < sizeof kept / sizeof kept[0]; ++k)
        if (*kept[k]) *kept[k] = strdup(*kept[k]);
      for (k = 0; k < (size_t)extra_prop_count; ++k) extra_props[k] = strdup(extra_props[k]);
      for (i = 1; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));
    }
  }

  loop = pa_mainloop_new();
  props = identity();
  context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), app_name ? app_name : "fake_app",
                                         props);
  pa_proplist_free(props);
  pa_context_set_state_callback(context, context_state, NULL);
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) {
    fail("connect", context);
    return 1;
  }
  started = now_seconds();
  deadline = seconds >= 0 ? started + seconds : -1;
  timeline = timed_from_usr1 ? -1 : started;
  watch_stdin = seconds < 0 && !isatty(0);
  while (!stop_requested && !failed && (deadline < 0 || now_seconds() < deadline)) {
    if (watch_stdin) {
      struct pollfd in = {0, POLLIN, 0};
      char byte;
      if (poll(&in, 1, 0) > 0 && read(0, &byte, 1) <= 0) break;
    }
    if (timeline < 0 && usr1_received) timeline = now_seconds();
    if (pa_context_get_state(context) == PA_CONTEXT_READY && play_hz > 0 && timeline >= 0) {
      const double t = now_seconds() - timeline;
      if (play_after > 0 && t >= play_after && !players[MAIN_PLAYER].stream) {
        start_player(context, &players[MAIN_PLAYER], play_hz, play_sink, play_name);
        if (echo_sink)
          start_player(context, &players[ECHO_PLAYER], play_hz, echo_sink, play_name);
      }
      if (switch_after >= 0 && t >= switch_after && !players[SWITCH_PLAYER].stream)
        start_player(context, &players[SWITCH_PLAYER], switch_hz, play_sink, play_name);
      if (switch_after >= 0 && t >= switch_after + 1.5 && players[MAIN_PLAYER].stream) {
        pa_stream_disconnect(players[MAIN_PLAYER].stream);
        pa_stream_unref(players[MAIN_PLAYER].stream);
        players[MAIN_PLAYER].stream = NULL;
      }
    }
    if (pa_mainloop_prepare(loop, 20000) < 0 || pa_mainloop_poll(loop) < 0 ||
        pa_mainloop_dispatch(loop) < 0)
      break;
  }
  if (capture_stream) pa_stream_unref(capture_stream);
  for (i = 0; i < PLAYERS; ++i)
    if (players[i].stream) pa_stream_unref(players[i].stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return failed ? 1 : 0;
}

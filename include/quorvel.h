/*
 * quorvel.h -- the C interface of quorvel.
 *
 * quorvel listens for online meetings on behalf of a host program. A host
 * creates a handle, registers callbacks that receive every event as a flat
 * record, optionally configures recording, and starts monitoring:
 *
 *     static void on_event(const quorvel_event_t *ev, void *user_data) {
 *         if (ev->kind == QUORVEL_EVENT_MEETING_DETECTED) printf("%s\n", ev->app);
 *     }
 *
 *     quorvel_t *q = quorvel_new();
 *     quorvel_on(q, on_event, NULL);
 *     if (quorvel_start(q) != 0) { ... }
 *     ...
 *     quorvel_stop(q);
 *     quorvel_free(q);
 *
 * Conventions that hold for every function below:
 *   - No function fails by unwinding or by returning an error code, except
 *     quorvel_start (0 or -1). Running out of memory ends the process.
 *   - A null handle, where a handle is required, writes the line
 *     "quorvel: null handle" to stderr and the call does nothing else.
 *   - Every function except quorvel_free may be called from any thread, also
 *     concurrently on the same handle.
 *   - What each lifecycle function waits for, which callbacks may still run
 *     after it returns, and what it does when called from inside a callback
 *     is said with each function below.
 *   - Text is UTF-8 and NUL-terminated.
 *
 * Beyond that line the library writes only what is asked of it: the
 * recording files below (quorvel_record, quorvel_auto_record), and its
 * debug log on stderr when the environment variable QUORVEL_LOG is "info" or
 * "debug" as the library is loaded (one line per record; unset, nothing).
 *
 * Linux: meetings through the desktop's sound server.
 *   What it needs: a running sound server (PulseAudio, or PipeWire with its
 *   PulseAudio-compatible server) and libpulse.so.0, which the library loads
 *   at run time. It connects as every libpulse client does (PULSE_SERVER,
 *   client.conf) and never starts a server. Without a server, or without a
 *   loadable libpulse, nothing is detected and recording answers with the
 *   Error "system audio tap not yet implemented on this platform"; the
 *   library still loads and runs. With no server it tries again every 2 s,
 *   then less and less often, down to every 30 s after about a minute
 *   without one (a lost server is tried again 2 s after the loss).
 *   What it raises: a meeting is a known meeting app (Zoom, Microsoft Teams,
 *   Slack, Discord, Skype, Webex, Jitsi Meet, Element, and the browsers
 *   Google Chrome, Chromium, Firefox, Microsoft Edge, Brave, Vivaldi, Opera)
 *   capturing a microphone, i.e. any source that is not a monitor source.
 *     MEETING_DETECTED  when such a capture appears; `app` is the display
 *                       name above. One meeting is current at a time.
 *     MEETING_UPDATED   when the meeting's title becomes another: from the
 *                       media name of one of the app's capture streams, when
 *                       it is a real title (not a generic name such as
 *                       "RecordStream"), or from the name of one of the
 *                       app's X11 windows without the app's suffix
 *                       (" - Zoom"); often never.
 *     MEETING_ENDED     2 s after the app's last capture stream went away (a
 *                       stream reopened sooner keeps the meeting), at once
 *                       when the connection to the server is lost, and in
 *                       quorvel_stop (on its caller) for the meeting it
 *                       forgets: each MEETING_DETECTED has one.
 *     SPEAKER_CHANGED   never: the sound server cannot know who speaks.
 *     PERMISSIONS_GRANTED on every quorvel_start, as on every platform.
 *   On which thread: quorvel_start adds two threads. One reads the sound
 *   server and records; it never runs a callback. The other, the handle's
 *   monitor thread, delivers: these reports arrive on it, as do a
 *   recording's events and what a callback's quorvel_record raises there,
 *   in the order they happened. A callback that blocks (or a host that
 *   holds a lock the callback needs) delays only later deliveries: the
 *   sound goes on being recorded meanwhile, and a display that does not
 *   answer costs only titles. Events raised by quorvel_start and
 *   quorvel_stop themselves arrive on the caller.
 *
 * Linux: recording. quorvel_record in a detected meeting (from a
 *   MEETING_DETECTED callback, by quorvel_auto_record, or later while the
 *   meeting is current) records it as three mono 16-bit PCM WAV files in the
 *   output directory, at the handle's sample rate (the server resamples):
 *     <dir>/<app>-<YYYY-MM-DD_HH-MM-SS>-{mixed,others,self}.wav
 *   self: the source the app captures from (the microphone as it hears it),
 *   following the app when it switches devices; others: the sum of every
 *   playback stream of the app's own process, each captured on its own and
 *   followed across output devices, silence until the app plays and never
 *   another app's sound; mixed: each of the two at -6 dB, summed, so it
 *   never clips where neither track does. Sound is placed by the server's
 *   stream time, so the files last the recording's wall time and the tracks
 *   stay aligned. The three files always have the same length. `app` keeps
 *   ASCII letters, digits, '-', '_' and '.'; a name that exists is never
 *   overwritten: the stem gets _2, _3, ... instead.
 *   Events, all on the monitor thread: RECORDING_STARTED and CAPTURE_STATUS
 *   (AUDIO, 1) with the first sound of either capture; a recording that ends
 *   before any sound arrived leaves no files and reports RECORDING_ENDED
 *   alone; at the end (quorvel_stop, the
 *   meeting's end, or a failure) CAPTURE_STATUS (AUDIO, 0), RECORDING_ENDED,
 *   then RECORDING_READY with the files' paths once they are complete,
 *   synced and closed; quorvel_stop returns only after them (see there). A
 *   quorvel_record that lands after its meeting has ended (from a
 *   MEETING_ENDED callback, say) records nothing.
 *   Guarantees: the WAV headers are rewritten about once a second and the
 *   files synced, so after a crash or power loss every file plays and holds
 *   all but about the last second. A full disk, a write error, the output
 *   directory vanishing, the 4 GiB WAV limit, or the server going away end
 *   the recording with an ERROR giving the cause (the system's text, or
 *   "sound server connection lost"), then the end events with what exists.
 *   An unusable output directory or a sample rate the server refuses gives
 *   only an ERROR naming the cause; no file is left and a later
 *   quorvel_record may try again. Without a server or libpulse, recording
 *   answers as above with "system audio tap not yet implemented on this
 *   platform".
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------------ */
/* Version and linkage                                                       */

#define QUORVEL_VERSION_MAJOR 0
#define QUORVEL_VERSION_MINOR 2
#define QUORVEL_VERSION_PATCH 1
#define QUORVEL_VERSION_STRING "0.2.1"

#ifndef QUORVEL_API
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif
#endif

/* Tells C++ callers that no exception ever leaves a quorvel function. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define QUORVEL_NOEXCEPT noexcept
#else
#define QUORVEL_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Types                                                                     */

/* An opaque handle: one recorder with its own settings, callbacks and
 * monitor. Only ever used through pointers returned by quorvel_new. */
typedef struct quorvel_t quorvel_t;

/* Event kinds: the value of quorvel_event_t.kind. */
enum quorvel_event_kind {
  QUORVEL_EVENT_PERMISSION_STATUS = 0,   /* permission, status */
  QUORVEL_EVENT_PERMISSIONS_GRANTED = 1, /* no field */
  QUORVEL_EVENT_MEETING_DETECTED = 2,    /* app */
  QUORVEL_EVENT_MEETING_UPDATED = 3,     /* app, title */
  QUORVEL_EVENT_MEETING_ENDED = 4,       /* app */
  QUORVEL_EVENT_RECORDING_STARTED = 5,   /* app */
  QUORVEL_EVENT_RECORDING_ENDED = 6,     /* app */
  QUORVEL_EVENT_RECORDING_READY = 7,     /* app, mixed_path, others_path, self_path */
  QUORVEL_EVENT_CAPTURE_STATUS = 8,      /* capture_kind, capturing */
  QUORVEL_EVENT_ERROR = 9,               /* message */
  QUORVEL_EVENT_SPEAKER_CHANGED = 10     /* app, speakers */
};

/* Values of quorvel_event_t.permission. */
enum quorvel_permission {
  QUORVEL_PERMISSION_MICROPHONE = 0,
  QUORVEL_PERMISSION_SCREEN_CAPTURE = 1,
  QUORVEL_PERMISSION_ACCESSIBILITY = 2
};

/* Values of quorvel_event_t.status. */
enum quorvel_permission_state {
  QUORVEL_PERMISSION_STATE_GRANTED = 0,
  QUORVEL_PERMISSION_STATE_NOT_REQUESTED = 1,
  QUORVEL_PERMISSION_STATE_DENIED = 2
};

/* Values of quorvel_event_t.capture_kind. */
enum quorvel_capture_kind { QUORVEL_CAPTURE_AUDIO = 0, QUORVEL_CAPTURE_VIDEO = 1 };

/* One event, as a callback receives it. Each kind fills only the fields
 * listed with its constant above; every other pointer is NULL and every other
 * integer 0. Since 0 is also a valid enumeration value, read `kind` first.
 *
 * Strings are valid only until the callback returns; copy what you keep.
 * A text that would contain a NUL byte, and a path that is not valid UTF-8,
 * arrive as "" (never NULL). `speakers` holds the names joined by one TAB
 * each, unescaped; no speakers gives "". There is no process id field.
 *
 * Layout (64-bit): 80 bytes, 8-byte aligned; 4 unused bytes follow `kind`. */
typedef struct quorvel_event_t {
  int32_t kind;            /* enum quorvel_event_kind */
  const char *app;         /* meeting application name */
  const char *title;       /* meeting title */
  const char *mixed_path;  /* mixed recording file */
  const char *others_path; /* other participants' recording file */
  const char *self_path;   /* local user's recording file */
  const char *message;     /* error message */
  const char *speakers;    /* speaker names, TAB-separated */
  int32_t permission;      /* enum quorvel_permission */
  int32_t status;          /* enum quorvel_permission_state */
  int32_t capture_kind;    /* enum quorvel_capture_kind */
  int32_t capturing;       /* 1 while capturing, else 0 */
} quorvel_event_t;

/* A host's event receiver. `event` and its strings are lent for the call
 * only; `user_data` is the pointer given to quorvel_on, passed back as is.
 *
 * Threads: called synchronously on the thread that raises the event -- the
 * caller's own thread inside quorvel_start / quorvel_record, or the library's
 * monitor thread -- so one callback may run on several threads at once. A
 * callback may call quorvel_record on its own handle (the events that raises
 * are delivered nested, before quorvel_record returns), quorvel_on (the new
 * callback takes effect once the current delivery is over), quorvel_stop and
 * quorvel_free (see there for what they do from inside a callback). It must
 * not unwind. */
typedef void (*quorvel_callback_t)(const quorvel_event_t *event, void *user_data);

/* ------------------------------------------------------------------------ */
/* Functions                                                                 */

/* Creates a handle with sample rate 16000 Hz and the current working
 * directory as output directory. Never returns NULL. The caller owns the
 * handle and releases it with quorvel_free. */
QUORVEL_API quorvel_t *quorvel_new(void) QUORVEL_NOEXCEPT;

/* Releases a handle; NULL is ignored silently. Must not overlap any other
 * call on the same handle, nor be repeated, with one exception: a callback
 * of the handle may free it while the call that raised its event
 * (quorvel_start, quorvel_stop, quorvel_record) runs on the same thread;
 * that call then goes on without the handle: quorvel_start starts nothing
 * and returns -1, quorvel_stop and quorvel_record finish as they would
 * have.
 *   Waits for: a callback of this handle running on another thread to
 *   return. Then, if the handle is still started, it stops it as
 *   quorvel_stop does (the recording's files are finished), delivering no
 *   event.
 *   After it returns: no callback of this handle runs, and its `user_data`
 *   is never touched again; the host may free it.
 *   From inside a callback of this handle: returns without waiting for that
 *   callback; the rest of that delivery (later callbacks, nested events) is
 *   skipped, and a recording is finished on the monitor thread once the
 *   callback returns. The callback must not use the handle again. From
 *   inside a callback of another handle, the wait for this handle's
 *   callbacks on other threads is bounded (5 s), so that two handles freeing
 *   each other from their callbacks cannot wait for each other forever; past
 *   it, such a callback may still be running when this returns. */
QUORVEL_API void quorvel_free(quorvel_t *handle) QUORVEL_NOEXCEPT;

/* Appends `callback` to the handle's callbacks; each event reaches every
 * callback in registration order. Registering the same pair twice calls it
 * twice. A NULL callback is ignored. There is no unregistration: callbacks
 * live until the recorder is destroyed, which never calls or frees anything
 * of the host's. `user_data` is never dereferenced. */
QUORVEL_API void quorvel_on(quorvel_t *handle, quorvel_callback_t callback,
                            void *user_data) QUORVEL_NOEXCEPT;

/* Asks that every meeting detected from now on be recorded. Cannot be undone;
 * a second call changes nothing. */
QUORVEL_API void quorvel_auto_record(quorvel_t *handle) QUORVEL_NOEXCEPT;

/* Asks to record the current meeting. Any outcome arrives as events, before
 * this returns; where recording is unsupported that is a
 * QUORVEL_EVENT_ERROR. Without a current meeting, nothing happens, except
 * right after quorvel_start while the monitor is still connecting: then
 * a meeting that its first look finds is recorded. */
QUORVEL_API void quorvel_record(quorvel_t *handle) QUORVEL_NOEXCEPT;

/* Sets the directory recordings are written to. `path` is copied as given
 * (not made absolute, not checked, not created). A NULL or non-UTF-8 `path`
 * is ignored silently, even with a NULL handle. Set it before quorvel_start. */
QUORVEL_API void quorvel_set_output_dir(quorvel_t *handle, const char *path) QUORVEL_NOEXCEPT;

/* Sets the PCM sample rate of recordings in Hz. Every value, 0 included, is
 * stored unchanged. Set it before quorvel_start. */
QUORVEL_API void quorvel_set_sample_rate(quorvel_t *handle, uint32_t hz) QUORVEL_NOEXCEPT;

/* Starts monitoring. Delivers QUORVEL_EVENT_PERMISSIONS_GRANTED on the
 * calling thread first, on every call; starting again while started stops
 * the running monitor as quorvel_stop does (and waits as it does) and
 * replaces it: a meeting in progress is detected again, and with
 * quorvel_auto_record recorded again, in new files. Returns 0 on success,
 * -1 on failure (also for a NULL handle); the reason is not reported. */
QUORVEL_API int32_t quorvel_start(quorvel_t *handle) QUORVEL_NOEXCEPT;

/* Stops monitoring and ends any active recording. Calling it when not
 * started is fine.
 *   Waits for: a meeting report being delivered on another thread; then an
 *   active recording's end -- its files finished, synced and closed, and its
 *   CAPTURE_STATUS (AUDIO, 0), RECORDING_ENDED and RECORDING_READY delivered
 *   on the monitor thread -- for at most 5 s. This holds on every path: two
 *   threads stopping at once both wait, and so does a stop that meets the
 *   meeting's own end. Past the 5 s (a stalled disk, a callback that does
 *   not return) it returns anyway, and the library still finishes the
 *   files. The handle's threads end once they have delivered what is left.
 *   Raises: MEETING_ENDED on the calling thread, for the meeting that was
 *   current (so every MEETING_DETECTED has its MEETING_ENDED; a later
 *   quorvel_start detects a meeting still in progress again).
 *   After it returns: no meeting report of this handle is delivered until
 *   the next quorvel_start; a recording's end events may still arrive only
 *   if the 5 s passed.
 *   From inside a callback on the monitor thread: cannot wait for that
 *   thread, so it returns at once; the recording's end events follow on
 *   that thread after the callback returns. From inside a callback of
 *   another handle, its waits are bounded (5 s each), so that two handles
 *   stopping each other from their callbacks cannot wait forever. */
QUORVEL_API void quorvel_stop(quorvel_t *handle) QUORVEL_NOEXCEPT;

/* The library version, "0.2.1": a static string, the same address on every
 * call. Do not free it. */
QUORVEL_API const char *quorvel_version(void) QUORVEL_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ------------------------------------------------------------------------ */
/* The record's layout is ABI: check it wherever the header is compiled.     */

#if defined(__cplusplus) && __cplusplus >= 201103L
#define QUORVEL_LAYOUT_CHECK_(cond, tag) static_assert(cond, #tag)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUORVEL_LAYOUT_CHECK_(cond, tag) _Static_assert(cond, #tag)
#else
#define QUORVEL_LAYOUT_CHECK_(cond, tag) typedef char quorvel_layout_check_##tag[(cond) ? 1 : -1]
#endif

/* The fixed layout is that of 64-bit targets; elsewhere only order holds. */
#define QUORVEL_AT_(field, offset) \
  (sizeof(void *) != 8 || offsetof(quorvel_event_t, field) == (offset))

QUORVEL_LAYOUT_CHECK_(sizeof(void *) != 8 || sizeof(quorvel_event_t) == 80, size);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(kind, 0), kind);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(app, 8), app);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(title, 16), title);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(mixed_path, 24), mixed_path);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(others_path, 32), others_path);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(self_path, 40), self_path);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(message, 48), message);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(speakers, 56), speakers);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(permission, 64), permission);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(status, 68), status);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(capture_kind, 72), capture_kind);
QUORVEL_LAYOUT_CHECK_(QUORVEL_AT_(capturing, 76), capturing);
#if defined(__cplusplus) && __cplusplus >= 201103L
QUORVEL_LAYOUT_CHECK_(sizeof(void *) != 8 || alignof(quorvel_event_t) == 8, align);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
QUORVEL_LAYOUT_CHECK_(sizeof(void *) != 8 || _Alignof(quorvel_event_t) == 8, align);
#endif

#undef QUORVEL_AT_
#undef QUORVEL_LAYOUT_CHECK_

#endif /* QUORVEL_H */

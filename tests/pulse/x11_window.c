/* x11_window: one top-level window on $DISPLAY that says it belongs to a
 * given process (_NET_WM_PID), as an app's window does, and takes its name
 * from stdin: each line read (its bytes as they are) becomes its _NET_WM_NAME
 * and WM_NAME. Prints "ok" once the window exists and after each name has
 * reached the server.
 * Exits when stdin closes.
 *
 *   x11_window PID */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t *c, const char *name) {
  xcb_intern_atom_reply_t *reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return a;
}

/* A round trip: everything sent before it has been handled. */
static void sync_and_say_ok(xcb_connection_t *c) {
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
  puts("ok");
  fflush(stdout);
}

int main(int argc, char **argv) {
  xcb_connection_t *c;
  xcb_screen_t *screen;
  xcb_window_t window;
  xcb_atom_t wm_pid, net_wm_name, utf8;
  uint32_t pid;
  char *line = NULL;
  size_t room = 0;
  ssize_t got;

  if (argc != 2) {
    fprintf(stderr, "usage: x11_window PID\n");
    return 2;
  }
  pid = (uint32_t)strtoul(argv[1], NULL, 10);
  c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "x11_window: no display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, NULL);
  wm_pid = atom(c, "_NET_WM_PID");
  net_wm_name = atom(c, "_NET_WM_NAME");
  utf8 = atom(c, "UTF8_STRING");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(c, window);
  sync_and_say_ok(c);
  /* Any bytes and any length (an oversized title takes BIG-REQUESTS, which
   * libxcb uses by itself). */
  while ((got = getline(&line, &room, stdin)) >= 0) {
    size_t n = (size_t)got;
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, net_wm_name, utf8, 8, (uint32_t)n, line);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        (uint32_t)n, line);
    sync_and_say_ok(c);
  }
  free(line);
  xcb_disconnect(c);
  return 0;
}

// Test helper: waits for a top-level X window with the given title, prints its size as
// "WIDTHxHEIGHT", then asks it to close the way a window manager's close button does.
// Usage: quillmere-xwindow <title> <timeout-ms>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prefers the UTF-8 title and falls back to the older WM_NAME; a window with neither gives an
// empty string.
std::string windowTitle(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so up to 4096 bytes are read. A missing property also returns
  // Success, but leaves data null.
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// Searches depth first, because a window manager may wrap a client's window in a frame of its own.
// Returns 0 when no viewable window has the title.
Window findWindow(Display* d, Window root, const std::string& title) {
  Window parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
        windowTitle(d, children[i]) == title)
      found = children[i];
    else
      found = findWindow(d, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <title> <timeout-ms>\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[2]));
  Window w = 0;
  // Searches before looking at the clock, so even a time-out of 0 gets one try.
  while (!(w = findWindow(d, DefaultRootWindow(d), argv[1]))) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "no window titled \"%s\"\n", argv[1]);
      return 1;
    }
    usleep(50000);
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  std::printf("%dx%d\n", attrs.width, attrs.height);
  // Flushed so that a reader on a pipe has the size before the window is asked to close.
  std::fflush(stdout);

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  // Format 32 makes the data an array of longs, whatever the width of a long.
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // An empty event mask delivers the message to the client that created the window, whatever
  // events it selected.
  XSendEvent(d, w, False, NoEventMask, &ev);
  // XSendEvent only buffers the request. Nothing waits for the window to go, so exit code 0 means
  // the close was requested, not that it happened.
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}

#include "x11util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <vector>

namespace xtest {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

DisplayPtr open(const std::string& name) { return DisplayPtr(XOpenDisplay(name.c_str()), XCloseDisplay); }

std::string utf8Name(Display* d, ::Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

::Window find(Display* d, ::Window w, const std::string& title) {
  if (utf8Name(d, w) == title) return w;
  ::Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  ::Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

unsigned long FindWindow(const std::string& display, const std::string& title) {
  auto d = open(display);
  if (!d) return 0;
  return find(d.get(), DefaultRootWindow(d.get()), title);
}

std::optional<Geometry> WindowGeometry(const std::string& display, unsigned long win) {
  auto d = open(display);
  if (!d) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d.get(), win, &a)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child;
  XTranslateCoordinates(d.get(), win, DefaultRootWindow(d.get()), 0, 0, &x, &y, &child);
  return Geometry{x, y, a.width, a.height};
}

std::pair<int, int> IconSize(const std::string& display, unsigned long win) {
  auto d = open(display);
  if (!d) return {0, 0};
  Atom icon = XInternAtom(d.get(), "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::pair<int, int> size{0, 0};
  if (XGetWindowProperty(d.get(), win, icon, 0, 2, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data && n == 2) {
    auto* v = reinterpret_cast<unsigned long*>(data);  // format 32 comes as long
    size = {static_cast<int>(v[0]), static_cast<int>(v[1])};
  }
  if (data) XFree(data);
  return size;
}

bool CloseWindow(const std::string& display, unsigned long win) {
  auto d = open(display);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool ok = XSendEvent(d.get(), win, False, NoEventMask, &ev) != 0;
  XFlush(d.get());
  return ok;
}

std::pair<int, int> ScreenSize(const std::string& display) {
  auto d = open(display);
  if (!d) return {0, 0};
  return {DisplayWidth(d.get(), DefaultScreen(d.get())), DisplayHeight(d.get(), DefaultScreen(d.get()))};
}

}  // namespace xtest

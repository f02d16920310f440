// Small X11 helpers for the window tests: find a top-level window by its
// title, read its geometry, icon and place in the stacking order, cover it,
// and close it the way a window manager's close button does (WM_DELETE_WINDOW).
//
// They speak XCB on a connection of their own for each call, so they never
// share Xlib's process-wide lock or error handler with GTK in the same
// process, and a window that goes away during a search is simply skipped.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace xtest {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The first window whose _NET_WM_NAME is title, or 0. With shown, only a
// window that is mapped and viewable counts: GTK names a window before it
// places it and maps it.
unsigned long FindWindow(const std::string& display, const std::string& title, bool shown = false);
std::optional<Geometry> WindowGeometry(const std::string& display, unsigned long win);
// Width and height of the first image of _NET_WM_ICON, or 0 × 0.
std::pair<int, int> IconSize(const std::string& display, unsigned long win);
bool CloseWindow(const std::string& display, unsigned long win);
std::pair<int, int> ScreenSize(const std::string& display);

// True when top-level window a lies above b in the stacking order.
bool Above(const std::string& display, unsigned long a, unsigned long b);

// A plain window of the test's own over an area, put on top of all others
// when made; it goes with the object.
class Cover {
 public:
  Cover(const std::string& display, const Geometry& area);
  ~Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  unsigned long id() const { return id_; }

 private:
  void* conn_ = nullptr;
  unsigned long id_ = 0;
};

}  // namespace xtest

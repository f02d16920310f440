// Where the Windows window goes and how large it is. The program is aware of
// each monitor's DPI, so the window's size is given at 100 % and grows with
// the monitor's scale; without that, a 150 % screen would show the page at
// two thirds of its size. Plain arithmetic, tested on every system.
//
// Thread rules: no state.
#pragma once

namespace ui::webview2 {

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Box&) const = default;
};

// The window's outer rectangle: a client area of clientW x clientH at 96 DPI,
// scaled to dpi, plus the frame (what the title bar and borders add on each
// side at that DPI), no larger than the work area and centred in it.
Box CentredWindow(int clientW, int clientH, unsigned dpi, Box frame, Box workArea);

}  // namespace ui::webview2

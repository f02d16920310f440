/*
 * Works out the window's outer rectangle from a 96-DPI client size, the frame and the work area,
 * with integer arithmetic only.
 */
#include "ui/webview2_place.h"

#include <algorithm>

namespace ui::webview2 {
namespace {

// Scales px from 96 DPI to dpi, rounding to nearest; 480 at 144 gives (69120 + 48) / 96 = 720.
int scaled(int px, unsigned dpi) {
  if (dpi == 0) dpi = 96;
  return static_cast<int>((static_cast<long long>(px) * dpi + 48) / 96);
}

}  // namespace

Box CentredWindow(int clientW, int clientH, unsigned dpi, Box frame, Box workArea) {
  // Clamped to the work area, so x and y below never fall before its left or top edge.
  int w = std::min(scaled(clientW, dpi) + frame.left + frame.right, workArea.width());
  int h = std::min(scaled(clientH, dpi) + frame.top + frame.bottom, workArea.height());
  // At 100 % on 1920x1040: w = 496, so x = (1920 - 496) / 2 = 712.
  int x = workArea.left + (workArea.width() - w) / 2;
  int y = workArea.top + (workArea.height() - h) / 2;
  return {x, y, x + w, y + h};
}

}  // namespace ui::webview2

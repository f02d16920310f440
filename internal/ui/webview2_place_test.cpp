// The window's size and place on monitors of different scale.
#include "ui/webview2_place.h"

#include <gtest/gtest.h>

namespace ui::webview2 {
namespace {

TEST(CentredWindow, ScalesWithTheMonitorAndStaysOnIt) {
  struct Case {
    const char* name;
    unsigned dpi;
    Box frame;  // as the system reports it for that DPI
    Box work;
    Box want;
  };
  const Box hd{0, 0, 1920, 1040};  // 1920x1080 with the taskbar at the bottom
  const Case cases[] = {
      // 100 %: 480x720 of page plus the frame, in the middle.
      {"100%", 96, {8, 31, 8, 8}, hd, {712, 140, 1208, 899}},
      // 150 %: 720x1080 of page does not fit 1040 rows; as tall as the work area.
      {"150%", 144, {11, 45, 11, 11}, hd, {589, 0, 1331, 1040}},
      // 125 % on a 2560x1440 screen: 600x900, all of it.
      {"125%", 120, {10, 38, 10, 10}, {0, 0, 2560, 1400}, {970, 226, 1590, 1174}},
      // 200 % on 4K with the taskbar on the left: centred in the work area, not the screen.
      {"200% taskbar left", 192, {16, 62, 16, 16}, {96, 0, 3840, 2160}, {1472, 321, 2464, 1839}},
      // An unknown DPI counts as 100 %.
      {"dpi unknown", 0, {8, 31, 8, 8}, hd, {712, 140, 1208, 899}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box got = CentredWindow(480, 720, c.dpi, c.frame, c.work);
    EXPECT_EQ(got, c.want) << got.left << "," << got.top << "," << got.right << "," << got.bottom;
    EXPECT_GE(got.left, c.work.left);
    EXPECT_GE(got.top, c.work.top);
    EXPECT_LE(got.right, c.work.right);
    EXPECT_LE(got.bottom, c.work.bottom);
  }
}

}  // namespace
}  // namespace ui::webview2

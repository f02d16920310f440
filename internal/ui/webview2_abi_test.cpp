// Our declarations of WebView2's interfaces against the vtable slots of the
// control's interface definitions: a method at the wrong index would call
// another method of the real control. Built only for Windows.
#include "ui/webview2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace ui::webview2 {
namespace {

// The vtable index a pointer to a virtual member function refers to. g++ (also
// for mingw-w64) stores such a pointer as 1 + the byte offset in the vtable.
template <class T, class M>
long vtableIndex(M T::*method) {
  struct Rep {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  } rep;
  static_assert(sizeof method == sizeof rep);
  std::memcpy(&rep, &method, sizeof rep);
  EXPECT_EQ(rep.ptr % sizeof(void*), 1u) << "not a virtual method";
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

// Slot numbers as the interface definitions count them: after IUnknown's three.
constexpr long slot(long n) { return 3 + n; }

TEST(WebView2Declarations, MethodsSitAtTheirSlots) {
  EXPECT_EQ(vtableIndex(&ICoreWebView2Environment::CreateCoreWebView2Controller), slot(0));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Environment::get_BrowserVersionString), slot(2));

  EXPECT_EQ(vtableIndex(&ICoreWebView2Controller::put_Bounds), slot(3));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Controller::MoveFocus), slot(9));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Controller::NotifyParentWindowPositionChanged), slot(20));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Controller::Close), slot(21));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Controller::get_CoreWebView2), slot(22));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Controller2::put_DefaultBackgroundColor), slot(24));

  EXPECT_EQ(vtableIndex(&ICoreWebView2::get_Settings), slot(0));
  EXPECT_EQ(vtableIndex(&ICoreWebView2::Navigate), slot(2));

  EXPECT_EQ(vtableIndex(&ICoreWebView2Settings::put_IsStatusBarEnabled), slot(7));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Settings::put_AreDevToolsEnabled), slot(9));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Settings::put_AreDefaultContextMenusEnabled), slot(11));
  EXPECT_EQ(vtableIndex(&ICoreWebView2Settings::put_IsZoomControlEnabled), slot(15));

  EXPECT_EQ(vtableIndex(&ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke), slot(0));
  EXPECT_EQ(vtableIndex(&ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke), slot(0));
}

TEST(WebView2Declarations, ValueTypesHaveTheirSizes) {
  EXPECT_EQ(sizeof(BOOL), 4u);
  EXPECT_EQ(sizeof(RECT), 16u);
  EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
  EXPECT_EQ(sizeof(MoveFocusReason), 4u);
  EXPECT_EQ(sizeof(Color), 4u);
}

}  // namespace
}  // namespace ui::webview2

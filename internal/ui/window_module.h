// The Linux window backend lives in a module of its own (window_gtk.cpp,
// built as kunde-window-gtk.so beside the program), loaded on the window's
// first use by window_linux.cpp. This is the one function it exports.
#pragma once

#include "ui/window.h"

#include <cstddef>

#define KUNDE_WINDOW_MODULE_ENTRY kunde_window_create_view
#define KUNDE_WINDOW_MODULE_SYMBOL "kunde_window_create_view"
#define KUNDE_WINDOW_MODULE_FILE "kunde-window-gtk.so"

extern "C" {
// A shown window as createView describes it, owned by the caller (who deletes
// it through View's virtual destructor), or nullptr without a display.
// iconPNG/iconSize: the window icon as PNG bytes.
using KundeWindowCreateView = ui::View* (*)(const ui::ViewOptions* o, const char* iconPNG, size_t iconSize);
}

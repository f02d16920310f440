// createView on Linux: loads the GTK/WebKit backend module from the program's
// own folder at the window's first use. The module stays loaded for the rest
// of the process (GTK cannot be unloaded). Without the module, or without
// the window libraries on this machine, there is no view and the page opens
// in the browser instead.
#include "ui/assets.h"
#include "ui/window.h"
#include "ui/window_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace ui {
namespace {

// The folder of the running program, from the kernel (not from argv or the
// environment, so nothing outside can choose which code is loaded).
std::string programDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

KundeWindowCreateView loadBackend() {
  static std::once_flag once;
  static KundeWindowCreateView fn = nullptr;
  std::call_once(once, [] {
    std::string dir = programDir();
    if (dir.empty()) return;
    std::string path = dir + "/" KUNDE_WINDOW_MODULE_FILE;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      // Window mode goes on in the browser; say why the window is missing.
      std::fprintf(stderr, "Fenster nicht verfügbar: %s\n", ::dlerror());
      return;
    }
    fn = reinterpret_cast<KundeWindowCreateView>(::dlsym(h, KUNDE_WINDOW_MODULE_SYMBOL));
  });
  return fn;
}

}  // namespace

std::unique_ptr<View> createView(const ViewOptions& o) {
  KundeWindowCreateView create = loadBackend();
  if (!create) return nullptr;
  std::string_view icon = IconPNG();
  return std::unique_ptr<View>(create(&o, icon.data(), icon.size()));
}

}  // namespace ui

#if defined(__SANITIZE_ADDRESS__)
// In the sanitizer builds: GCC 12's leak checker crashes at exit while it
// walks the dynamic thread-local storage of libraries loaded with dlopen (the
// window module's GTK and WebKit). Not intercepting __tls_get_addr avoids
// that; ASAN_OPTIONS set by the user still come after this default.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif

// The window on Linux: GTK 3 with a WebKitGTK 4.1 web view. Built as a module
// of its own (window_module.h), so that only window mode loads GTK, WebKit and
// their libraries; the headless program never maps them.
#include "ui/window.h"
#include "ui/window_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>

namespace ui {
namespace {

class GtkDispatcher : public Dispatcher, public std::enable_shared_from_this<GtkDispatcher> {
 public:
  void Dispatch(std::function<void()> fn) override {
    struct Task {
      std::shared_ptr<GtkDispatcher> d;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer p) -> gboolean {
          auto* t = static_cast<Task*>(p);
          if (t->d->alive) t->fn();
          return G_SOURCE_REMOVE;
        },
        new Task{shared_from_this(), std::move(fn)}, [](gpointer p) { delete static_cast<Task*>(p); });
  }
  std::atomic<bool> alive{true};
};

GdkPixbuf* iconPixbuf(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb) g_object_ref(pb);
  }
  g_object_unref(loader);
  return pb;
}

class GtkView : public View {
 public:
  GtkView(const ViewOptions& o, std::string_view iconPNG) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win_), o.width, o.height);
    gtk_window_set_position(GTK_WINDOW(win_), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = iconPixbuf(iconPNG)) {
      gtk_window_set_icon(GTK_WINDOW(win_), icon);
      g_object_unref(icon);
    }

    // The view keeps its cache and profile in dataDir, nowhere else.
    g_mkdir_with_parents(o.dataDir.c_str(), 0700);
    std::string cache = o.dataDir + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", o.dataDir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* wc = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    web_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(wc));
    g_object_unref(wc);

    WebKitSettings* s = webkit_web_view_get_settings(web_);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    g_signal_connect(web_, "context-menu", G_CALLBACK(+[](GtkWidget*, gpointer, gpointer, gpointer) -> gboolean {
                       return TRUE;  // no menu
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(web_));
    // The page's own dark background from the first frame on, in the window
    // and in the view until the page has painted: no light flash.
    const GdkRGBA bg{kPageBackground.r / 255.0, kPageBackground.g / 255.0, kPageBackground.b / 255.0, 1.0};
    webkit_web_view_set_background_color(web_, &bg);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[64];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", kPageBackground.r,
                  kPageBackground.g, kPageBackground.b);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    // The page keeps the keyboard focus whenever the window gets it.
    g_signal_connect(win_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer web) -> gboolean {
                       gtk_widget_grab_focus(GTK_WIDGET(web));
                       return FALSE;
                     }),
                     web_);
    // While the diagnosis runs, closing asks first; "no" keeps the window.
    busy_ = o.busy;
    g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return !static_cast<GtkView*>(self)->mayClose();
                     }),
                     this);
    // Closed by the customer: the loop ends, and Destroy has nothing to close.
    g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* v = static_cast<GtkView*>(self);
                       v->win_ = nullptr;
                       if (v->running_) gtk_main_quit();
                     }),
                     this);
    gtk_widget_show_all(win_);
    gtk_widget_grab_focus(GTK_WIDGET(web_));
  }

  ~GtkView() override { Destroy(); }

  void Navigate(const std::string& url) override { webkit_web_view_load_uri(web_, url.c_str()); }

  void Run() override {
    if (!win_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }

  void Terminate() override {
    terminated_ = true;
    if (question_) gtk_dialog_response(question_, GTK_RESPONSE_NONE);
    if (running_) gtk_main_quit();
  }

  bool Present() override {
    if (!win_ || terminated_) return false;
    gtk_window_present(GTK_WINDOW(win_));
    return true;
  }

  void Destroy() override {
    dispatcher_->alive = false;
    if (win_) {
      GtkWidget* w = win_;
      win_ = nullptr;
      gtk_widget_destroy(w);
    }
    // Let GTK and WebKit finish closing before the thread moves on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  std::shared_ptr<Dispatcher> dispatcher() override { return dispatcher_; }

 private:
  // The customer's close: at once without work in progress, else after a yes.
  bool mayClose() {
    if (!busy_ || question_ || !busy_()) return !question_;
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(win_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "%s", kCloseQuestion);
    gtk_window_set_title(GTK_WINDOW(d), "Verbindung beenden");
    gtk_dialog_add_buttons(GTK_DIALOG(d), "Nein", GTK_RESPONSE_NO, "Ja, beenden", GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
    question_ = GTK_DIALOG(d);
    int answer = gtk_dialog_run(question_);
    question_ = nullptr;
    gtk_widget_destroy(d);
    // Ended from outside meanwhile: the loop ends anyway, Destroy closes.
    return answer == GTK_RESPONSE_YES && !terminated_;
  }

  GtkWidget* win_ = nullptr;
  WebKitWebView* web_ = nullptr;
  bool running_ = false;
  bool terminated_ = false;
  std::function<bool()> busy_;
  GtkDialog* question_ = nullptr;  // the close question while it is shown
  std::shared_ptr<GtkDispatcher> dispatcher_ = std::make_shared<GtkDispatcher>();
};

}  // namespace
}  // namespace ui

extern "C" __attribute__((visibility("default"))) ui::View* KUNDE_WINDOW_MODULE_ENTRY(
    const ui::ViewOptions* o, const char* iconPNG, size_t iconSize) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new ui::GtkView(*o, std::string_view(iconPNG, iconSize));
}

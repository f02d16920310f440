/*
 * Test helpers that inspect or act on X11 windows over XCB, each opening its own connection to the
 * named display and disconnecting when it returns. Conn holds that connection together with the
 * root and pixel size of the screen that xcb_connect selected. Every public function builds a Conn
 * first and returns a neutral value (0, false, nullopt or {0,0}) when no root was found. Window
 * ids cross the interface as unsigned long and are narrowed to xcb_window_t. Cover keeps its Conn
 * for its whole lifetime, so the window it maps stays up until the Cover is destroyed.
 */
#include "x11util.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace xtest {
namespace {

struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  int width = 0, height = 0;
  // The iterator is advanced once per screen number. If the connection failed or that screen does
  // not exist, root stays 0 and ok() reports false.
  explicit Conn(const std::string& name) {
    int screen = 0;
    c = xcb_connect(name.c_str(), &screen);
    if (xcb_connection_has_error(c)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root = it.data->root;
    width = it.data->width_in_pixels;
    height = it.data->height_in_pixels;
  }
  ~Conn() { xcb_disconnect(c); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return root != 0; }

  // The only_if_exists flag is 0, so the server creates the atom if it is missing. A failed reply
  // yields XCB_ATOM_NONE.
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::string_view(name).size()), name),
                              nullptr),
        std::free);
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }
};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Replies of windows that are gone come back empty: the error is dropped
// with them (a null error pointer makes XCB free it).
std::string utf8Name(Conn& x, xcb_window_t w, xcb_atom_t netName, xcb_atom_t utf8) {
  // Length 1024 is counted in 32-bit units, so at most 4096 bytes of the name are read. A missing
  // property comes back with format 0 and so gives an empty string.
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(x.c, xcb_get_property(x.c, 0, w, netName, utf8, 0, 1024), nullptr),
                                    std::free);
  if (!r || r->format != 8) return "";
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

bool viewable(Conn& x, xcb_window_t w) {
  Reply<xcb_get_window_attributes_reply_t> r(
      xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, w), nullptr), std::free);
  // VIEWABLE needs the window and all its ancestors to be mapped, not just the window itself.
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Depth-first pre-order search: w is tested before its children, and the children are visited in
// query_tree order. The first match wins, and 0 means no match. A window that vanishes mid-walk
// gives a null tree and its branch is skipped.
xcb_window_t find(Conn& x, xcb_window_t w, const std::string& title, bool shown, xcb_atom_t netName, xcb_atom_t utf8) {
  if (utf8Name(x, w, netName, utf8) == title && (!shown || viewable(x, w))) return w;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, w), nullptr), std::free);
  if (!tree) return 0;
  xcb_window_t* kids = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < n; ++i) {
    if (xcb_window_t found = find(x, kids[i], title, shown, netName, utf8)) return found;
  }
  return 0;
}

}  // namespace

unsigned long FindWindow(const std::string& display, const std::string& title, bool shown) {
  Conn x(display);
  if (!x.ok()) return 0;
  return find(x, x.root, title, shown, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"));
}

std::optional<Geometry> WindowGeometry(const std::string& display, unsigned long win) {
  Conn x(display);
  if (!x.ok()) return std::nullopt;
  auto w = static_cast<xcb_window_t>(win);
  // get_geometry is relative to the parent, so the origin comes from translating (0,0) to root
  // coordinates instead. For example, a window at (10,20) inside a parent at (100,50) gives
  // (110,70).
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, w), nullptr), std::free);
  Reply<xcb_translate_coordinates_reply_t> t(
      xcb_translate_coordinates_reply(x.c, xcb_translate_coordinates(x.c, w, x.root, 0, 0), nullptr), std::free);
  if (!g || !t) return std::nullopt;
  return Geometry{t->dst_x, t->dst_y, g->width, g->height};
}

std::pair<int, int> IconSize(const std::string& display, unsigned long win) {
  Conn x(display);
  if (!x.ok()) return {0, 0};
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(
          x.c, xcb_get_property(x.c, 0, static_cast<xcb_window_t>(win), x.atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 2),
          nullptr),
      std::free);
  // Reading two CARDINALs fetches the width and height heading the first icon. The value length is
  // in bytes, so 8 means both arrived.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 8) return {0, 0};
  auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  return {static_cast<int>(v[0]), static_cast<int>(v[1])};
}

bool CloseWindow(const std::string& display, unsigned long win) {
  Conn x(display);
  if (!x.ok()) return false;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = static_cast<xcb_window_t>(win);
  ev.type = x.atom("WM_PROTOCOLS");
  ev.data.data32[0] = x.atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // Propagate 0 with an empty mask delivers the event to the client that selected for the window.
  // Success only means the server accepted the send, not that the window closed.
  auto cookie = xcb_send_event_checked(x.c, 0, ev.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> err(xcb_request_check(x.c, cookie), std::free);
  return !err;
}

std::pair<int, int> ScreenSize(const std::string& display) {
  Conn x(display);
  if (!x.ok()) return {0, 0};
  return {x.width, x.height};
}

bool Above(const std::string& display, unsigned long a, unsigned long b) {
  Conn x(display);
  if (!x.ok()) return false;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root), nullptr), std::free);
  if (!tree) return false;
  // The root's children, bottom first.
  xcb_window_t* kids = xcb_query_tree_children(tree.get());
  int n = xcb_query_tree_children_length(tree.get());
  int at = -1, bt = -1;
  for (int i = 0; i < n; ++i) {
    if (kids[i] == a) at = i;
    if (kids[i] == b) bt = i;
  }
  // Only direct children of the root are compared, and a higher index is higher in the stack. For
  // [b, c, a], at=2 and bt=0, giving true. If either window is absent, the result is false.
  return at >= 0 && bt >= 0 && at > bt;
}

Cover::Cover(const std::string& display, const Geometry& area) {
  auto* x = new Conn(display);
  // conn_ is set before the ok() check so the destructor frees the Conn either way. id_ is left
  // untouched if mapping fails.
  conn_ = x;
  if (!x->ok()) return;
  xcb_window_t w = xcb_generate_id(x->c);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  xcb_create_window(x->c, XCB_COPY_FROM_PARENT, w, x->root, static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                    static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, 0, nullptr);
  // Mapped windows go on top; the round trip makes sure it happened.
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> err(
      xcb_request_check(x->c, xcb_map_window_checked(x->c, w)), std::free);
  if (!err) id_ = w;
}

// Deleting the Conn disconnects, and the server then destroys the covering window along with the
// connection.
Cover::~Cover() { delete static_cast<Conn*>(conn_); }

}  // namespace xtest

// Windows and their web views, looked up by label; every operation runs on the main thread.
#include <cmath>

#include "fw/bridge.hpp"
#include "fw/gtk/backend.hpp"
#include "runtime/log.hpp"

namespace corvanelle::fw::gtk {

// A linear scan of the table; an unknown view gives an empty label.
std::string label_of(WebKitWebView* view) {
  for (auto& [label, rec] : backend().windows)
    if (rec.view == view) return label;
  return {};
}

// The pointer points into backend().windows and becomes invalid once on_destroy erases that entry.
WindowRec* find_window(std::string_view label) {
  auto& w = backend().windows;
  auto it = w.find(label);
  return it == w.end() ? nullptr : &it->second;
}

namespace {

// The hooks run in order on the same event, so a later hook sees any change made by an earlier
// one.
void run_hooks(WindowEvent& event) {
  for (auto& hook : backend().window_hooks) hook(event);
}

// data is the window's own label copy. Returning TRUE stops GTK from closing the window, so any
// hook that sets prevent_close keeps it open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{static_cast<const char*>(data), WindowEventKind::close_requested};
  run_hooks(event);
  return event.prevent_close ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{static_cast<const char*>(data), WindowEventKind::focused};
  run_hooks(event);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{static_cast<const char*>(data), WindowEventKind::unfocused};
  run_hooks(event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  // The label is copied into a string before the table and channels change.
  std::string label(static_cast<const char*>(data));
  backend().windows.erase(label);
  backend().channels.page_ended(label);
}

// A new document starts loading in the view (a reload, a navigation): the page before it is gone, and so are
// its frame channels. Changes of the history within one document do not load anything and keep them.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only the start of a load ends the page; the other load events leave the channels alone.
  if (event == WEBKIT_LOAD_STARTED) backend().channels.page_ended(static_cast<const char*>(data));
}

gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer) {
  auto& monitor = backend().mouse_monitor;
  if (!monitor) return FALSE;
  // Double- and triple-click events are not passed on, only single presses and releases.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
  MouseButtonEvent e{event->type == GDK_BUTTON_PRESS, event->button};
  // A TRUE answer from the monitor keeps the event from the page.
  return monitor(e) ? TRUE : FALSE;
}

void on_private_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static const runtime::Logger log = runtime::module_logger("app_lib::framework");
  log->warn("fw: an app-origin document inside a frame was stopped");
}

// Builds a fresh content manager for one window: the bridge, then the nested-frame stop in the
// private world, then the application's scripts, all at document start. The caller owns the
// returned reference.
WebKitUserContentManager* content_manager() {
  auto& b = backend();
  auto* ucm = webkit_user_content_manager_new();
  // The allow-list limits the bridge to app-origin pages; the array ends with a null entry.
  static const gchar* const app_pages[] = {"corvanelle-app://localhost/*", nullptr};
  // The bridge: app-origin top frame only.
  auto bridge = bridge_script(b.key);
  auto* s = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
  // The nested-frame stop, in a world the page cannot reach, with its message handler there too.
  auto nested = nested_frame_script();
  s = webkit_user_script_new_for_world(nested.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, std::string(private_world).c_str(),
                                       nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
  // The handler lives in the same private world as the nested script, and its messages reach
  // on_private_message, which only logs them.
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, std::string(private_handler).c_str(),
                                                                      std::string(private_world).c_str());
  g_signal_connect(ucm, ("script-message-received::" + std::string(private_handler)).c_str(),
                   G_CALLBACK(on_private_message), nullptr);
  // The application's scripts (the guard), after the framework's own.
  for (const auto& script : b.user_scripts) {
    // The application scripts have no allow-list, so they run on every page, in the top frame or
    // in all frames depending on all_frames.
    s = webkit_user_script_new(script.source.c_str(),
                               script.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  return ucm;
}

// Adds a leading slash when one is missing: "?window=menubar" becomes "/?window=menubar", and ""
// becomes "/".
std::string page_uri(std::string_view url) {
  std::string path(url);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return std::string(app_origin) + path;
}

}  // namespace

std::expected<void, std::string> create_window(const WindowSettings& s) {
  auto& b = backend();
  // A duplicate label is refused before any widget is created.
  if (b.windows.contains(s.label)) return std::unexpected("a window labelled " + s.label + " already exists");
  auto* window = GTK_WINDOW(gtk_application_window_new(b.app));
  gtk_window_set_title(window, s.title.c_str());
  gtk_window_set_default_size(window, s.width, s.height);
  gtk_window_set_resizable(window, s.resizable);
  gtk_window_set_decorated(window, s.decorations);
  gtk_window_set_keep_above(window, s.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, s.skip_taskbar);
  // A window that is not resizable also requests exactly its default size.
  if (!s.resizable) gtk_widget_set_size_request(GTK_WIDGET(window), s.width, s.height);
  // Minimum-size hints are set only when a minimum is positive; a minimum that is left unset stays
  // 0.
  if (s.min_width > 0 || s.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = s.min_width;
    hints.min_height = s.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The RGBA visual is used only when the screen offers one; the view's background is cleared
  // below as well.
  if (s.transparent) {
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window))))
      gtk_widget_set_visual(GTK_WIDGET(window), visual);
  }
  auto* ucm = content_manager();
  // Later windows share the first window's web process: the same origin and trust, one process less.
  WebKitWebView* related = b.windows.empty() ? nullptr : b.windows.begin()->second.view;
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                                      "related-view", related, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  // The view now holds the content manager, so this reference can go.
  g_object_unref(ucm);
  if (s.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The label copy lives as long as the window, which keeps it valid as signal data for every
  // handler below.
  char* label = g_strdup(s.label.c_str());
  g_object_set_data_full(G_OBJECT(window), "corvanelle-label", label, g_free);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), label);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), label);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), label);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), label);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), label);

  // Recorded before loading starts, so label_of finds the view for the page's first IPC requests.
  b.windows[s.label] = WindowRec{window, view};
  webkit_web_view_load_uri(view, page_uri(s.url).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (s.visible) gtk_widget_show(GTK_WIDGET(window));
  return {};
}

std::expected<nlohmann::json, std::string> window_command(WindowOp op, std::string_view label_in) {
  std::string label(label_in);
  // Everything runs on the main thread; a missing window answers "window not found".
  return run_on_main([op, label]() -> std::expected<nlohmann::json, std::string> {
    auto* w = find_window(label);
    if (!w) return std::unexpected(std::string("window not found"));
    auto* widget = GTK_WIDGET(w->window);
    switch (op) {
      case WindowOp::is_visible: return nlohmann::json(static_cast<bool>(gtk_widget_get_visible(widget)));
      case WindowOp::is_maximized: return nlohmann::json(static_cast<bool>(gtk_window_is_maximized(w->window)));
      case WindowOp::is_focused: return nlohmann::json(static_cast<bool>(gtk_window_is_active(w->window)));
      case WindowOp::scale_factor: return nlohmann::json(static_cast<double>(gtk_widget_get_scale_factor(widget)));
      case WindowOp::inner_size: {
        int scale = gtk_widget_get_scale_factor(widget);
        // Physical pixels: an 800 x 600 view at scale 2 answers 1600 x 1200.
        return nlohmann::json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * scale},
                              {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * scale}};
      }
      // Both maximize operations toggle the same way.
      case WindowOp::toggle_maximize:
      case WindowOp::internal_toggle_maximize:
        if (gtk_window_is_maximized(w->window))
          gtk_window_unmaximize(w->window);
        else
          gtk_window_maximize(w->window);
        return nlohmann::json();
      case WindowOp::close:
        gtk_window_close(w->window);
        return nlohmann::json();
      case WindowOp::minimize:
        gtk_window_iconify(w->window);
        return nlohmann::json();
      // The move starts with button 1 at the pointer's root position, or at 0, 0 when there is no
      // pointer.
      case WindowOp::start_dragging: {
        auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        gint x = 0, y = 0;
        if (auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
          gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
        return nlohmann::json();
      }
    }
    // Reached only for a value outside the enumerators handled above.
    return std::unexpected(std::string("unknown window operation"));
  });
}

// ---- the Host's window functions ------------------------------------------------------------------------

void emit_to_windows(std::string_view event, std::string payload_json) {
  // The script is built once and evaluated in every window in table order.
  auto script = event_js(event, std::move(payload_json));
  post_to_main([script = std::move(script)] {
    for (auto& [label, rec] : backend().windows)
      webkit_web_view_evaluate_javascript(rec.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

bool window_exists(std::string_view label) {
  return run_on_main([l = std::string(label)] { return find_window(l) != nullptr; });
}

namespace {
// Answers false when the window is missing; otherwise f runs on the main thread and the answer is
// true.
template <class F>
bool with_window(std::string_view label, F f) {
  return run_on_main([l = std::string(label), f] {
    auto* w = find_window(l);
    if (!w) return false;
    f(*w);
    return true;
  });
}
}  // namespace

bool window_action(std::string_view label, WindowAction action) {
  return with_window(label, [action](WindowRec& w) {
    switch (action) {
      case WindowAction::show:
        gtk_widget_show(GTK_WIDGET(w.window));
        break;
      case WindowAction::hide:
        gtk_widget_hide(GTK_WIDGET(w.window));
        break;
      case WindowAction::focus:
        gtk_window_present(w.window);
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
        break;
      case WindowAction::unminimize:
        gtk_window_deiconify(w.window);
        break;
    }
  });
}
std::optional<bool> window_is_visible(std::string_view label) {
  return run_on_main([l = std::string(label)]() -> std::optional<bool> {
    auto* w = find_window(l);
    if (!w) return std::nullopt;
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
  });
}
bool window_set_position(std::string_view label, double x, double y) {
  return with_window(label, [x, y](WindowRec& w) {
    // Logical pixels, rounded half away from zero: 10.5 becomes 11 and -0.5 becomes -1.
    gtk_window_move(w.window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}
std::optional<double> window_scale_factor(std::string_view label) {
  return run_on_main([l = std::string(label)]() -> std::optional<double> {
    auto* w = find_window(l);
    if (!w) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  });
}

// GDK's logical position is scaled by the monitor under the pointer: (100, 50) on a scale-2
// monitor gives (200, 100). The scale is 1 when no monitor is found.
std::optional<PhysicalPoint> cursor_position() {
  return run_on_main([]() -> std::optional<PhysicalPoint> {
    auto* display = gdk_display_get_default();
    auto* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    auto* monitor = gdk_display_get_monitor_at_point(display, x, y);
    double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPoint{x * scale, y * scale};
  });
}

// Each monitor's geometry and origin are scaled by its own factor; with no display the list is
// empty.
std::vector<Monitor> monitors() {
  return run_on_main([] {
    std::vector<Monitor> out;
    auto* display = gdk_display_get_default();
    int n = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < n; ++i) {
      auto* m = gdk_display_get_monitor(display, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      double s = gdk_monitor_get_scale_factor(m);
      out.push_back({r.x * s, r.y * s, r.width * s, r.height * s, s});
    }
    return out;
  });
}

void app_activate() {
  post_to_main([] {
    // A hidden main window is left hidden; only a visible one is raised.
    if (auto* w = find_window("main"); w && gtk_widget_get_visible(GTK_WIDGET(w->window))) gtk_window_present(w->window);
  });
}

}  // namespace corvanelle::fw::gtk

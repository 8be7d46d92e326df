// Tray icon, dialogs, notifications and the system launcher.
#ifdef CORVANELLE_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include "fw/gtk/backend.hpp"

namespace corvanelle::fw::gtk {

namespace {

// Keeps the process's single tray icon, the app's file and message dialogs, link launching and
// desktop notifications. tray_create runs on the main thread, checks the RGBA image, builds the
// menu and status icon, and only then publishes the Tray through the global pointer that every
// tray callback checks first. Each menu item carries its own copy of its id, which goes to on_menu
// when the item is activated. With the indicator library built in, a one-shot timer offers the
// same menu through an app indicator if no tray host embedded the icon. The dialogs are built on
// the main thread, while the calling thread blocks until the user answers.
struct Tray {
  TraySettings settings;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
#ifdef CORVANELLE_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
#endif
};
// Null until tray_create has fully succeeded, so a click or menu signal arriving before then does
// nothing.
Tray* tray = nullptr;

// data is the copied item id attached when the item was connected; it is handed to on_menu
// unchanged.
void on_item(GtkMenuItem*, gpointer data) {
  if (tray && tray->settings.on_menu) tray->settings.on_menu(static_cast<const char*>(data));
}

// Only a release of button 1 reaches on_click_released; returning FALSE lets GTK's other handlers
// still see the event.
gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  if (event->button == 1 && tray && tray->settings.on_click_released) tray->settings.on_click_released();
  return FALSE;
}

// The menu opens at the current pointer position; the button and time GTK passes are not used.
void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer) {
  if (tray && tray->menu)
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), nullptr);
}

#ifdef CORVANELLE_HAVE_APPINDICATOR
// Runs once, 1500 ms after tray creation, because both paths return G_SOURCE_REMOVE. The indicator
// reuses the tray's menu, so on_item still reports the same ids.
gboolean fall_back_to_indicator(gpointer) {
  // No tray host embedded the status icon: offer the menu through the indicator service instead.
  if (!tray || gtk_status_icon_is_embedded(tray->icon)) return G_SOURCE_REMOVE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray->indicator = app_indicator_new("corvanelle", "corvanelle", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return G_SOURCE_REMOVE;
}
#endif

// A heap carrier for the promise between the waiting caller and the main-thread response handler,
// which deletes it.
struct DialogWait {
  std::promise<std::optional<std::filesystem::path>> done;
};

// Runs once on the main thread when the dialog closes. Any response other than accept, or an
// accepted dialog without a filename, gives no path. The name is copied into the path before
// g_free, and the dialog reference from gtk_file_chooser_native_new is dropped last.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  wait->done.set_value(std::move(path));
  delete wait;
  g_object_unref(dialog);
}

// The caller blocks in future.get until on_file_response fills the promise, so the main thread
// must be free to run the posted work; call it off the GUI thread.
std::optional<std::filesystem::path> file_dialog(GtkFileChooserAction action, std::string title, std::string name) {
  auto* wait = new DialogWait;
  auto future = wait->done.get_future();
  // The strings are captured by value because the lambda runs later on the main thread.
  post_to_main([wait, action, title, name] {
    auto* main = find_window("main");
    // The dialog is modal to the "main" window when one exists, and has no parent otherwise.
    auto* dialog = gtk_file_chooser_native_new(title.c_str(), main ? main->window : nullptr, action, nullptr, nullptr);
    // Overwrite confirmation and the suggested name apply to save panels only; an empty name
    // leaves GTK's default.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      if (!name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // wait passes to on_file_response here, which sets its value and frees it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

}  // namespace

std::expected<void, std::string> tray_create(TraySettings settings) {
  // Validation, building and publishing all happen on the main thread, and the caller gets the
  // lambda's result.
  return run_on_main([s = std::move(settings)]() mutable -> std::expected<void, std::string> {
    // The buffer must hold exactly width * height * 4 bytes: a 16 x 16 icon needs 1024. The width
    // is widened to size_t before multiplying.
    if (s.width <= 0 || s.height <= 0 || s.rgba.size() != static_cast<std::size_t>(s.width) * s.height * 4)
      return std::unexpected("tray icon: the image is not width x height RGBA");
    auto* t = new Tray{std::move(s)};
    auto* bytes = g_bytes_new(t->settings.rgba.data(), t->settings.rgba.size());
    // 8-bit RGB with alpha, and a row stride of width * 4 bytes, which matches the size check
    // above.
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, t->settings.width, t->settings.height,
                                             t->settings.width * 4);
    g_bytes_unref(bytes);
    // On failure the Tray is freed before it is published, so the global pointer keeps its earlier
    // value.
    if (!pixbuf) {
      delete t;
      return std::unexpected("tray icon: the image could not be read");
    }
    t->menu = gtk_menu_new();
    for (const auto& item : t->settings.items) {
      auto* mi = gtk_menu_item_new_with_label(item.text.c_str());
      // Each handler owns a g_strdup copy of the id, freed by the destroy notify when the handler
      // is disconnected.
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_item), g_strdup(item.id.c_str()),
                            [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(t->menu), mi);
    }
    gtk_widget_show_all(t->menu);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    t->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(t->icon, "Corvanelle");
    gtk_status_icon_set_visible(t->icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    g_signal_connect(t->icon, "button-release-event", G_CALLBACK(on_icon_release), nullptr);
    g_signal_connect(t->icon, "popup-menu", G_CALLBACK(on_popup), nullptr);
    // Published only once the menu, the icon and their signals exist.
    tray = t;
#ifdef CORVANELLE_HAVE_APPINDICATOR
    g_timeout_add(1500, fall_back_to_indicator, nullptr);
#endif
    return {};
  });
}

std::optional<std::filesystem::path> dialog_save(std::string_view suggested_name) {
  return file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", std::string(suggested_name));
}

// text() gives an empty string when args is not an object, or the key is missing or not a string.
nlohmann::json dialog_command(DialogOp op, const nlohmann::json& args) {
  auto text = [&](const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  if (op == DialogOp::save || op == DialogOp::open) {
    const bool save = op == DialogOp::save;
    auto title = text("title");
    auto path = file_dialog(save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                            title.empty() ? (save ? "Save" : "Open") : title,
                            std::filesystem::path(text("defaultPath")).filename().string());
    // The answer is the chosen path as a JSON string, or null when the user cancels.
    return path ? nlohmann::json(path->string()) : nlohmann::json();
  }
  // message: a modal notice on the main window; answers when it is closed.
  auto message = text("message");
  auto title = text("title");
  // The posted work uses this promise by address, and future.wait below keeps this frame alive
  // until the response handler has set it.
  std::promise<void> closed;
  auto future = closed.get_future();
  post_to_main([&closed, message, title] {
    auto* main = find_window("main");
    auto* dialog = gtk_message_dialog_new(main ? main->window : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK
    // can take.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                       static_cast<std::promise<void>*>(p)->set_value();
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     &closed);
    gtk_widget_show(dialog);
  });
  future.wait();
  // A message dialog always answers null once it is closed.
  return nullptr;
}

// Runs on the calling thread and blocks while the system starts the handler. When GLib gives no
// error detail, a fixed text is used.
std::expected<void, std::string> launch_uri(std::string_view uri) {
  std::string text(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no application handles the link";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

void notify(std::string_view title, std::string_view body) {
  // Fire-and-forget: title and body are copied for the main thread. An empty body is left out, and
  // passing no id means each notification is sent without one.
  post_to_main([t = std::string(title), b = std::string(body)] {
    auto* n = g_notification_new(t.c_str());
    if (!b.empty()) g_notification_set_body(n, b.c_str());
    g_application_send_notification(G_APPLICATION(backend().app), nullptr, n);
    g_object_unref(n);
  });
}

}  // namespace corvanelle::fw::gtk

// The GTK shell's desktop services: monitors, the tray, notifications,
// launch at login, opening URLs, file dialogs and confirmations.
#include <libnotify/notify.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gtk/gtk_internal.hpp"
#include "base/fsutil.hpp"
#include "base/logging.hpp"
#include "platform/shell_config.hpp"

namespace korvane::platform::gtk {

// --- monitors -------------------------------------------------------------

Result<std::optional<Monitor>> GtkShellApp::primary_monitor() {
  // GDK may be called only from the GTK main thread, so the lookup goes through call_on_main,
  // which runs it inline when already there and otherwise posts it and waits. An empty optional is
  // a success that means no monitor, not an error.
  return call_on_main<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    // GDK can have no primary monitor to name, as on Wayland; the first one listed then stands in.
    if (m == nullptr && d != nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>{describe_monitor(m)};
  });
}

Result<std::vector<Monitor>> GtkShellApp::available_monitors() {
  return call_on_main<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    // Without a display the caller gets an empty list and no error.
    if (d == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      out.push_back(describe_monitor(gdk_display_get_monitor(d, i)));
    }
    return out;
  });
}

Result<std::optional<Monitor>> GtkShellApp::monitor_from_point(double x, double y) {
  return call_on_main<std::optional<Monitor>>([x, y]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return std::optional<Monitor>{};
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      Monitor m = describe_monitor(gdk_display_get_monitor(d, i));
      // The left and top edges belong to the monitor, the right and bottom ones do not, so a point
      // on a shared edge matches one monitor. With two 1920 wide monitors side by side from x = 0,
      // x = 1919 is on the left one and x = 1920 on the right one. The point must be in the units
      // describe_monitor uses.
      if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
          y < m.position.y + static_cast<double>(m.size.height)) {
        return std::optional<Monitor>{m};
      }
    }
    return std::optional<Monitor>{};
  });
}

Result<std::pair<double, double>> GtkShellApp::cursor_position() {
  return call_on_main<std::pair<double, double>>([]() -> Result<std::pair<double, double>> {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Unlike the monitor queries, a missing display, seat or pointer is an error here, as there is
    // no position to give.
    if (pointer == nullptr) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    double s = m ? gdk_monitor_get_scale_factor(m) : 1;
    // GDK reports the position in scaled application pixels; the factor of the monitor under the
    // pointer turns them into device pixels. At factor 2, (100, 50) becomes (200, 100). With no
    // monitor found the factor is 1.
    return std::pair<double, double>{x * s, y * s};
  });
}

// --- tray -----------------------------------------------------------------

Result<void> GtkShellApp::create_tray(TrayOptions options) {
  return call_on_main<void>([this, options = std::move(options)]() mutable -> Result<void> {
    // The app holds a single indicator, so a second call is refused whatever id it brings.
    if (indicator_ != nullptr) return failf("a tray icon with the id `{}` already exists", options.id);
    // Panels here do not tint template images (a black template would
    // vanish on a dark panel): the tray shows the application's icon.
    std::string icon_path = icon_file_;
    // The icon is chosen in three steps: the application's icon file, then the tray image copied
    // out of the bundle, then, when both paths are empty, an icon name for the host to look up in
    // its theme.
    if (icon_path.empty()) icon_path = bundle_file(context_, options.icon, "tray-icon.png");
    indicator_ = app_indicator_new(options.id.c_str(), icon_path.empty() ? kAppIconName.data() : icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // An indicator has no tooltip; its title is what hosts show in its place.
    if (options.title) {
      app_indicator_set_title(indicator_, options.title->c_str());
    } else if (options.tooltip) {
      app_indicator_set_title(indicator_, options.tooltip->c_str());
    }
    GtkWidget* menu = gtk_menu_new();
    tray_ = std::make_unique<TrayState>();
    // The handler is moved into tray_, which outlives this call; the menu entries look it up there
    // on each click.
    tray_->on_menu = std::move(options.on_menu);
    for (const auto& item : options.menu) {
      if (item.kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      // The entry owns this copy of the id, since `options` is gone by the time of a click.
      // GObject runs the deleter when the entry is finalised or the key is replaced.
      auto* id = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(entry), "korvane-id", id,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      // The leading + turns the lambda into a plain function pointer, which G_CALLBACK needs. Such
      // a lambda can capture nothing, so the app comes in as the signal's data and the id from the
      // entry.
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* self = static_cast<GtkShellApp*>(data);
                         auto* item_id = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "korvane-id"));
                         if (self->tray_ && self->tray_->on_menu && item_id) {
                           self->tray_->on_menu(self->shared_from_this(), *item_id);
                         }
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    // GTK 3 widgets start hidden, and the entries would be missing from the tray menu without
    // this.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Indicators deliver no double click or hover: a middle click activates
    // the first item ("Show Window") in place of the double click.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    // Separators are passed over: for a separator, "Show Window" and "Quit", the target is "Show
    // Window". A menu with nothing but separators gets no target.
    for (GList* it = items; it; it = it->next) {
      if (GTK_IS_SEPARATOR_MENU_ITEM(it->data)) continue;
      app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(it->data));
      break;
    }
    // Frees the list alone; the entries in it belong to the menu.
    g_list_free(items);
    // A new indicator is passive and stays hidden until it is made active, so this comes last,
    // once icon, title and menu are in place.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  });
}

// --- notifications --------------------------------------------------------

Result<void> GtkShellApp::show_notification(const Notification& notification) {
  return call_on_main<void>([this, notification]() -> Result<void> {
    // libnotify is initialised by the first notification and stays so for later ones, so a session
    // without a notification service fails here and not at start-up.
    if (!notify_is_initted() && !notify_init(context_.product_name.c_str())) {
      return fail("the notification service could not be initialised");
    }
    NotifyNotification* n = notify_notification_new(notification.title.c_str(), notification.body.c_str(),
                                                    icon_file_.empty() ? kAppIconName.data() : icon_file_.c_str());
    // Lets the notification daemon tie the message to korvane.desktop. The new variant is floating
    // and the hint takes it over, so it is not released here.
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string("korvane"));
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    // Drops our reference on both paths; a notification already shown stays with the daemon.
    // `error` is separate and still readable below.
    g_object_unref(n);
    if (!shown) {
      std::string message = error ? error->message : "the notification was not shown";
      if (error) g_error_free(error);
      return fail(message);
    }
    return {};
  });
}

// --- launch at login --------------------------------------------------------

namespace {
// The per-user autostart folder that desktop sessions read at login. Enabling, disabling and the
// query share this one path and must keep agreeing on it.
std::filesystem::path autostart_file() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / "korvane.desktop";
}
}  // namespace

Result<void> GtkShellApp::register_autostart(const AutostartOptions& options) {
  // Only remembers the options; nothing is written until set_autostart_enabled(true). The mutex is
  // the one the deep-link state uses, and it guards autostart_ as well.
  std::lock_guard<std::mutex> lock(deep_link_mutex_);
  autostart_ = options;
  return {};
}

Result<void> GtkShellApp::set_autostart_enabled(bool enabled) {
  auto file = autostart_file();
  if (!enabled) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds. This path also
    // works without a prior registration.
    std::filesystem::remove(file, ec);
    if (ec) return fail(Error(ec.message()).context("removing the autostart file"));
    return {};
  }
  AutostartOptions options;
  {
    std::lock_guard<std::mutex> lock(deep_link_mutex_);
    if (!autostart_) return fail("launch at login is not registered");
    // Copied out so that the file work below runs without holding the lock.
    options = *autostart_;
  }
  std::error_code ec;
  // The link gives the absolute path of the running binary, which the login session needs as it
  // does not share our working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()).context("finding the executable"));
  std::string exec = exe.string();
  for (const auto& arg : options.args) exec += " " + arg;
  std::string desktop = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Korvane\nExec={}\nX-GNOME-Autostart-enabled=true\n", exec);
  // A new user may have no autostart folder yet, and the write needs it to exist.
  KV_TRY(fsutil::create_dirs(file.parent_path(), 0700));
  return fsutil::write_atomic(file, desktop, {});
}

// The file's presence is the whole state; its contents are not read.
Result<bool> GtkShellApp::autostart_enabled() { return std::filesystem::exists(autostart_file()); }

// --- URL opening and dialogs ------------------------------------------------

Result<void> GtkShellApp::open_url(std::string_view url) {
  // A string_view need not end in a NUL, which the C calls below rely on.
  std::string u(url);
  return call_on_main<void>([u]() -> Result<void> {
    GError* error = nullptr;
    std::string uri = u;
    if (!u.empty() && u.front() == '/') {
      char* file_uri = g_filename_to_uri(u.c_str(), nullptr, nullptr);
      if (file_uri) {
        uri = file_uri;
        g_free(file_uri);
      }
    }
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "could not open the URL";
      if (error) g_error_free(error);
      return fail(message);
    }
    return {};
  });
}

void GtkShellApp::open_file_dialog(const FileDialogOptions& options, FileDialogCallback done) {
  // Returns at once and does not wait for the user; `done` runs later on the main thread. The
  // options are copied because the caller's may be gone by then.
  post_to_main([options, done = std::move(done)]() mutable {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : "Open", nullptr, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    if (options.default_path) {
      // The path is used as the folder to start in, not as a file to preselect.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path->c_str());
    }
    for (const auto& filter : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      // Extensions are given without the dot: "png" becomes the pattern "*.png".
      for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), f);
    }
    // The callback must outlive this task, so it moves to the heap; the response handler takes
    // ownership and frees it.
    auto* cb = new FileDialogCallback(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<FileDialogCallback> callback(static_cast<FileDialogCallback*>(data));
                       std::vector<std::string> paths;
                       // For any other response, such as cancel, `paths` stays empty, and `done`
                       // is still called with it.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* it = files; it; it = it->next) {
                           paths.emplace_back(static_cast<char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       // Releases the reference held since the chooser was created, which kept it
                       // alive while shown. The paths have to be read before this.
                       g_object_unref(dialog);
                       (*callback)(std::move(paths));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkShellApp::confirm(const Confirmation& question, ConfirmCallback done) {
  // The shared pointer keeps the app alive until the posted task has run.
  auto self = shared_from_this();
  post_to_main([self, question, done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    // A missing or hidden main window is not used as parent; the question then stands on its own.
    if (auto main = self->find_window("main"); main && main->window_ && gtk_widget_get_visible(main->window_)) {
      parent = GTK_WINDOW(main->window_);
    }
    // The texts go in through "%s", so a percent sign in a title is shown and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.reject_label.c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), question.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    // Enter pressed without a choice rejects, so nothing is confirmed by accident.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* cb = new ConfirmCallback(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<ConfirmCallback> callback(static_cast<ConfirmCallback*>(data));
                       // The dialog goes before the answer is given, so the callback may take its
                       // time or ask again. Only the accept button yields true; closing the window
                       // counts as a no.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*callback)(response == GTK_RESPONSE_ACCEPT);
                     }),
                     cb);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace korvane::platform::gtk

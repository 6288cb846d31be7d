// The shell's own capabilities as pages call them ("shell:window.show", ...).
// Access has been checked by the bridge before any of these runs.
#include <filesystem>

#include "platform/gtk/gtk_internal.hpp"

namespace korvane::platform::gtk {
namespace {

namespace fs = std::filesystem;

// Arguments of the window and webview commands. Without a label the command acts on the calling
// window.
struct LabelArgs {
  std::optional<std::string> label;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("label", s.label, json::defaulted);
  }
};

// Shared by listen, unlisten, emit and emit_to. `target` is optional here because only emit_to
// needs it, and that branch checks for it itself.
struct EventArgs {
  std::string event;
  json::Value payload;
  std::optional<std::string> target;
  // Listening to the bridge event: only envelopes of these topics (none:
  // every envelope).
  std::vector<std::string> topics;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("event", s.event);
    f("payload", s.payload, json::defaulted);
    f("target", s.target, json::defaulted);
    f("topics", s.topics, json::defaulted);
  }
};

// More topics than a page has any use for.
constexpr std::size_t kMaxListenTopics = 64;

// One set of arguments for all path commands, so every field may be left out here and each command
// checks what it needs: `directory` for resolve_directory, `paths` for resolve and join, `path`
// for the rest. `ext` is the ending that basename takes off.
struct PathArgs {
  std::optional<std::string> path;
  std::optional<std::string> directory;
  std::optional<std::string> ext;
  std::vector<std::string> paths;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path, json::defaulted);
    f("directory", s.directory, json::defaulted);
    f("ext", s.ext, json::defaulted);
    f("paths", s.paths, json::defaulted);
  }
};

// Both coordinates are required; the zeros are only starting values and do not stand in for a
// field left out.
struct PointArgs {
  double x = 0;
  double y = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("x", s.x);
    f("y", s.y);
  }
};

// A body left out is shown as empty text.
struct NotifyArgs {
  std::string title;
  std::optional<std::string> body;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("title", s.title);
    f("body", s.body, json::defaulted);
  }
};

struct FilterArgs {
  std::string name;
  std::vector<std::string> extensions;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("extensions", s.extensions);
  }
};

// Everything may be left out, which asks for a single file with no filter. A filter that is given
// must have both its name and its extensions.
struct DialogArgs {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FilterArgs> filters;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("title", s.title, json::defaulted);
    // The page's key is in camel case, unlike the member, so renaming one does not rename the
    // other.
    f("defaultPath", s.default_path, json::defaulted);
    f("directory", s.directory, json::defaulted);
    f("multiple", s.multiple, json::defaulted);
    f("filters", s.filters, json::defaulted);
  }
};

struct UrlArgs {
  std::string url;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("url", s.url);
  }
};

// Turns the page's JSON value into a T by writing it out as text and parsing that, so the checks
// of `json::from_text` apply. Null arguments count as an empty object: a command whose fields are
// all optional can be called with none, while a required field still fails as missing.
template <class T>
Result<T> read_args(const json::Value& args) {
  return with_context(json::from_text<T>(json::dump(args.is_null() ? json::Value::object() : args)),
                      "reading the arguments");
}

json::Value to_json(const PhysicalSize& s) { return {{"height", s.height}, {"width", s.width}}; }
json::Value to_json(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
// The flat work area is regrouped into position and size, so the page reads it in the same shape
// as the monitor itself.
json::Value to_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", to_json(m.position)},
          {"scaleFactor", m.scale_factor},
          {"size", to_json(m.size)},
          {"workArea",
           {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
            {"size", {{"height", m.work_area.height}, {"width", m.work_area.width}}}}}};
}
// No monitor is an answer, null, and not an error.
json::Value to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : json::Value(nullptr); }

// Turns a typed result into the JSON result that `answer` takes, passing an error through. The
// types named here go through `to_json`; everything else must be something json::Value can be
// built from, so a new struct needs both a `to_json` and a place in this condition.
template <class T>
Result<json::Value> as_json(Result<T> r) {
  if (!r) return fail(r.error());
  if constexpr (std::is_same_v<T, PhysicalSize> || std::is_same_v<T, PhysicalPosition> ||
                std::is_same_v<T, std::optional<Monitor>>) {
    return to_json(*r);
  } else {
    return json::Value(*r);
  }
}
// Success without a value reaches the page as null.
Result<json::Value> as_json(Result<void> r) {
  if (!r) return fail(r.error());
  return json::Value(nullptr);
}

// Maps a page's directory name to a path from GLib. The `app_` names add the application's
// identifier below the user's directory: with `/home/u/.config` and the identifier `a.b`,
// `app_config` gives `/home/u/.config/a.b`. Logs lie in a `logs` directory under the application's
// data. Nothing is created here.
Result<fs::path> base_directory(const std::string& name, const std::string& identifier) {
  auto from = [](const char* dir) -> Result<fs::path> {
    if (dir == nullptr) return fail("the directory is not known on this system");
    return fs::path(dir);
  };
  // GLib gives null for a user directory that is not set up, and a path must not be built from
  // null, so that case becomes an error.
  auto special = [](GUserDirectory d) -> Result<fs::path> {
    const char* dir = g_get_user_special_dir(d);
    if (dir == nullptr) return fail("the directory is not known on this system");
    return fs::path(dir);
  };
  if (name == "home") return from(g_get_home_dir());
  if (name == "config") return from(g_get_user_config_dir());
  if (name == "data") return from(g_get_user_data_dir());
  if (name == "cache") return from(g_get_user_cache_dir());
  if (name == "temp") return from(g_get_tmp_dir());
  if (name == "runtime") return from(g_get_user_runtime_dir());
  if (name == "app_config") return fs::path(g_get_user_config_dir()) / identifier;
  if (name == "app_data") return fs::path(g_get_user_data_dir()) / identifier;
  if (name == "app_cache") return fs::path(g_get_user_cache_dir()) / identifier;
  if (name == "app_log") return fs::path(g_get_user_data_dir()) / identifier / "logs";
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  return failf("unknown directory `{}`", excerpt(name));
}

// Answers the path commands by working on the text of the path: no symbolic link is followed and
// the path need not exist. The commands that can do without `path` come first; from `need_path`
// on, a missing `path` is reported before the command name is looked at.
Result<json::Value> path_capability(const std::string& op, const json::Value& raw,
                                    const std::string& identifier) {
  auto args = read_args<PathArgs>(raw);
  if (!args) return fail(args.error());
  auto need_path = [&]() -> Result<fs::path> {
    if (!args->path) return fail("missing field `path`");
    return fs::path(*args->path);
  };
  if (op == "resolve_directory") {
    if (!args->directory) return fail("missing field `directory`");
    auto base = base_directory(*args->directory, identifier);
    if (!base) return fail(base.error());
    fs::path p = *base;
    if (args->path) p /= *args->path;
    return json::Value(p.lexically_normal().string());
  }
  // Starts from the process's current directory, which is also the answer when there are no parts.
  // Appending an absolute part drops what came before it: in `/work` the parts `a`, `/b`, `c` give
  // `/b/c`.
  if (op == "resolve") {
    fs::path p = fs::current_path();
    for (const auto& part : args->paths) p /= part;
    return json::Value(p.lexically_normal().string());
  }
  // Unlike resolve, this starts from an empty path, so relative parts stay relative and no parts
  // give an empty string.
  if (op == "join") {
    fs::path p;
    for (const auto& part : args->paths) p /= part;
    return json::Value(p.lexically_normal().string());
  }
  auto p = need_path();
  if (!p) return fail(p.error());
  if (op == "normalize") return json::Value(p->lexically_normal().string());
  if (op == "dirname") return json::Value(p->parent_path().string());
  // The answer leaves out the dot: `a/b.tar.gz` gives `gz`. A name such as `.profile` counts as
  // having no extension and is refused, which also keeps `substr(1)` off an empty string.
  if (op == "extname") {
    auto ext = p->extension().string();
    if (ext.empty()) return fail("the path has no extension");
    return json::Value(ext.substr(1));
  }
  if (op == "basename") {
    std::string base = p->filename().string();
    // `ext` is compared as plain text at the end of the name, so the dot belongs in it:
    // `report.txt` with `.txt` is compared from position 10 - 4 = 6 and gives `report`, while
    // `txt` gives `report.`. The size check comes first because the unsigned subtraction would
    // wrap for an `ext` longer than the name.
    if (args->ext && base.size() >= args->ext->size() &&
        base.compare(base.size() - args->ext->size(), args->ext->size(), *args->ext) == 0) {
      base.resize(base.size() - args->ext->size());
    }
    return json::Value(base);
  }
  if (op == "is_absolute") return json::Value(p->is_absolute());
  return failf("shell command `path.{}` is not available in this shell", excerpt(op));
}

}  // namespace

// Runs one command named `area.op` and answers through `responder`. Each branch answers and
// returns at once, except the file dialog, which answers from its callback. The branches call GTK
// directly, so this belongs on the GTK main thread.
void GtkShellApp::run_capability(const std::shared_ptr<GtkShellWindow>& caller, const std::string& name,
                                 const json::Value& args, const std::shared_ptr<Responder>& responder) {
  // Holds the responder by reference, so it serves only while this call runs; work that ends later
  // must keep its own copy of the shared pointer.
  auto answer = [&](Result<json::Value> r) {
    if (r) {
      responder->resolve(std::move(*r));
    } else {
      responder->reject(r.error().chain());
    }
  };
  // The split is at the first dot, so `window.show` gives `window` and `show`. Without a dot npos
  // + 1 wraps to 0 and both parts are the whole name, which matches no command.
  auto dot = name.find('.');
  std::string area = name.substr(0, dot);
  std::string op = name.substr(dot + 1);

  if (area == "window" || area == "webview") {
    auto a = read_args<LabelArgs>(args);
    if (!a) return answer(fail(a.error()));
    // The commands from here to cursor_position concern no single window, so they are answered
    // before the target is looked up and a label that names no window does not fail them.
    if (op == "get_all_windows" || op == "get_all_webviews") {
      json::Value labels = json::Value::array();
      for (auto& w : windows()) labels.push_back(w->label());
      return answer(labels);
    }
    if (op == "primary_monitor") return answer(as_json(primary_monitor()));
    if (op == "available_monitors") {
      auto ms = available_monitors();
      if (!ms) return answer(fail(ms.error()));
      json::Value out = json::Value::array();
      for (auto& m : *ms) out.push_back(to_json(m));
      return answer(out);
    }
    if (op == "monitor_from_point") {
      auto p = read_args<PointArgs>(args);
      if (!p) return answer(fail(p.error()));
      return answer(as_json(monitor_from_point(p->x, p->y)));
    }
    if (op == "cursor_position") {
      auto c = cursor_position();
      if (!c) return answer(fail(c.error()));
      return answer(json::Value{{"x", c->first}, {"y", c->second}});
    }
    // A label that is given must name an open window; it does not fall back to the caller. The
    // caller itself may be null, which ends in the same error with an empty name.
    std::shared_ptr<GtkShellWindow> target = a->label ? find_window(*a->label) : caller;
    if (!target) return answer(failf("window `{}` not found", excerpt(a->label.value_or(""))));
    Window& w = *target;
    if (op == "show") return answer(as_json(w.show()));
    if (op == "hide") return answer(as_json(w.hide()));
    if (op == "close") {
      // Closing goes through the window hook like the title bar's button.
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      if (target->window_ != nullptr) {
        // The event owns a reference to its window, which `gdk_event_free` gives back, so one has
        // to be taken here. The event is dispatched before the answer is sent, and the null answer
        // says that closing was asked for, not that the window has closed.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target->window_)));
        event->any.send_event = TRUE;
        gtk_main_do_event(event);
      }
      gdk_event_free(event);
      return answer(json::Value(nullptr));
    }
    if (op == "set_focus") return answer(as_json(w.set_focus()));
    if (op == "toggle_maximize") return answer(as_json(w.toggle_maximize()));
    if (op == "title") return answer(as_json(w.title()));
    if (op == "inner_size" || op == "size") return answer(as_json(w.inner_size()));
    if (op == "outer_size") return answer(as_json(w.outer_size()));
    if (op == "inner_position" || op == "position") return answer(as_json(w.inner_position()));
    if (op == "outer_position") return answer(as_json(w.outer_position()));
    if (op == "scale_factor") return answer(as_json(w.scale_factor()));
    if (op == "current_monitor") return answer(as_json(w.current_monitor()));
    if (op == "is_visible") return answer(as_json(w.is_visible()));
    if (op == "is_focused") return answer(as_json(w.is_focused()));
    if (op == "is_minimized") return answer(as_json(w.is_minimized()));
    if (op == "is_maximized") return answer(as_json(w.is_maximized()));
    if (op == "is_fullscreen") return answer(as_json(w.is_fullscreen()));
    // The remaining questions are put to the GTK widget itself. Once it is gone they fall through
    // to the error below.
    if (target->window_ != nullptr) {
      GtkWindow* gw = GTK_WINDOW(target->window_);
      if (op == "is_decorated") return answer(json::Value(gtk_window_get_decorated(gw) != FALSE));
      // GTK keeps no separate flag for maximizing, so the resizable flag answers both.
      if (op == "is_resizable" || op == "is_maximizable") {
        return answer(json::Value(gtk_window_get_resizable(gw) != FALSE));
      }
      if (op == "is_enabled") return answer(json::Value(gtk_widget_get_sensitive(target->window_) != FALSE));
      if (op == "is_closable") return answer(json::Value(gtk_window_get_deletable(gw) != FALSE));
      if (op == "is_minimizable") return answer(json::Value(true));
      if (op == "is_always_on_top") return answer(json::Value(false));
      if (op == "theme") {
        // `g_object_get` writes a gboolean through this pointer, which is wider than a C++ bool,
        // so the type must stay. The setting belongs to the whole application, so the answer is
        // the same for every window.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return answer(json::Value(dark ? "dark" : "light"));
      }
    }
    return answer(failf("shell command `{}` is not available in this shell", name));
  }

  if (area == "event") {
    auto a = read_args<EventArgs>(args);
    if (!a) return answer(fail(a.error()));
    if (a->event.empty()) return answer(fail("the event name is empty"));
    if (op == "listen" || op == "unlisten") {
      // Exactly 64 topics are still accepted. Both topic checks come before the outbox is touched,
      // so a refused request changes no subscription.
      if (a->topics.size() > kMaxListenTopics) return answer(failf("more than {} topics", kMaxListenTopics));
      for (const auto& t : a->topics) {
        if (t.empty()) return answer(fail("a topic is empty"));
      }
      // A call that comes from no window has no outbox to change and is still answered with null.
      if (caller) {
        if (op == "listen") {
          caller->outbox().listen(a->event, a->topics);
        } else {
          caller->outbox().unlisten(a->event, a->topics);
        }
      }
      return answer(json::Value(nullptr));
    }
    if (op == "emit") return answer(as_json(emit(a->event, a->payload)));
    if (op == "emit_to") {
      // An empty target is passed on; only a missing one is refused here.
      if (!a->target) return answer(fail("missing field `target`"));
      return answer(as_json(emit_to(*a->target, a->event, a->payload)));
    }
  }

  if (area == "app") {
    if (op == "name") return answer(json::Value(context_.product_name));
    if (op == "version") return answer(json::Value(context_.version));
    if (op == "identifier") return answer(json::Value(context_.identifier));
    if (op == "bundle_type") return answer(json::Value("deb"));
    if (op == "shell_version") {
      // These functions report the WebKitGTK library loaded at run time, which can differ from the
      // headers the program was built with.
      return answer(json::Value(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                            webkit_get_minor_version(), webkit_get_micro_version())));
    }
    // Accepted so that the page's call succeeds; nothing is registered or removed.
    if (op == "register_listener" || op == "remove_listener") return answer(json::Value(nullptr));
  }

  if (area == "path") return answer(path_capability(op, args, context_.identifier));

  if (area == "notification") {
    // Permission is a fixed answer: the desktop is not asked, and `show` does not depend on an
    // earlier request.
    if (op == "is_permission_granted") return answer(json::Value(true));
    if (op == "request_permission" || op == "permission_state") return answer(json::Value("granted"));
    if (op == "show" || op == "notify") {
      auto a = read_args<NotifyArgs>(args);
      if (!a) return answer(fail(a.error()));
      return answer(as_json(show_notification(Notification{a->title, a->body.value_or("")})));
    }
  }

  if (area == "deep_link" && op == "get_current") {
    auto links = current_deep_links();
    // No link is answered with null and not with an empty list, so the page can test for it
    // directly.
    if (links.empty()) return answer(json::Value(nullptr));
    return answer(json::Value(links));
  }

  if (area == "opener" && op == "open_url") {
    auto a = read_args<UrlArgs>(args);
    if (!a) return answer(fail(a.error()));
    std::string scheme = a->url.substr(0, a->url.find(':'));
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
      return answer(failf("pages may open only http, https and mailto URLs"));
    }
    return answer(as_json(open_url(a->url)));
  }

  if (area == "dialog" && op == "open") {
    auto a = read_args<DialogArgs>(args);
    if (!a) return answer(fail(a.error()));
    FileDialogOptions options;
    options.title = a->title;
    options.default_path = a->default_path;
    options.directory = a->directory;
    options.multiple = a->multiple;
    for (auto& f : a->filters) options.filters.push_back(FileFilter{f.name, f.extensions});
    bool multiple = a->multiple;
    // The callback may run after this function has returned, so it copies the responder and the
    // flag and uses neither `answer` nor `a`. The flag decides the shape of the answer: with
    // `multiple` a single chosen path still comes as a list, without it the first path comes as a
    // plain string. No path gives null.
    open_file_dialog(options, [responder, multiple](Result<std::vector<std::string>> paths) {
      if (!paths) return responder->reject(paths.error().chain());
      if (paths->empty()) return responder->resolve(nullptr);
      if (multiple) return responder->resolve(json::Value(*paths));
      responder->resolve(json::Value(paths->front()));
    });
    // Leaves without answering, as the callback does that; going on would reject the request at
    // the end of this function.
    return;
  }

  // Reached by an unknown area and by an unknown command of the areas that do not report their
  // own, such as event, app and notification.
  answer(failf("shell command `{}` is not available in this shell", name));
}

}  // namespace korvane::platform::gtk

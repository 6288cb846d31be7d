// A marker of a web view's first painted page, for start-up measurements.
//
// Off unless KORVANE_FIRST_PAINT_FILE names a file. Then, once the view's
// first load has finished, the page is asked for two animation frames (so a
// frame of the loaded page has been rendered), the view is redrawn, and at
// the end of that draw the file is written with the CLOCK_MONOTONIC time in
// nanoseconds and a line feed (written aside and renamed, so a reader never
// sees half of it). The probe runs in a script world of its own; the page
// cannot see it.
//
// Header-only on purpose: the start-up benchmark's bare WebKitGTK window
// marks its first paint with the same code.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace korvane::platform::first_paint {

inline constexpr const char* kEnv = "KORVANE_FIRST_PAINT_FILE";

namespace detail {

struct Watch {
  std::string path;
  gulong load_handler = 0;
  gulong draw_handler = 0;
};

inline void write_marker(const std::string& path) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld\n",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::string aside = path + ".part";
  int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  ::close(fd);
  if (ok) ::rename(aside.c_str(), path.c_str());
}

inline gboolean on_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  g_signal_handler_disconnect(widget, watch->draw_handler);
  write_marker(watch->path);
  delete watch;
  return FALSE;
}

inline void on_frames(GObject* source, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    // No marker: a reader waiting for it sees the failure as a missing paint.
    std::fprintf(stderr, "first paint probe failed: %s\n", error->message);
    g_error_free(error);
    delete watch;
    return;
  }
  watch->draw_handler = g_signal_connect_after(source, "draw", G_CALLBACK(&on_draw), watch);
  gtk_widget_queue_draw(GTK_WIDGET(source));
}

inline void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* watch = static_cast<Watch*>(data);
  g_signal_handler_disconnect(view, watch->load_handler);
  static constexpr const char kTwoFrames[] =
      "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, "korvane-first-paint", nullptr,
                                                 nullptr, &on_frames, watch);
}

}  // namespace detail

// Marks the first paint of `view` in `path` (see above).
inline void watch(WebKitWebView* view, const std::string& path) {
  auto* w = new detail::Watch{path};
  w->load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(&detail::on_load), w);
}

// As watch(), with the file named by the environment; nothing when unset or
// empty.
inline void watch_from_env(WebKitWebView* view) {
  const char* path = std::getenv(kEnv);
  if (path && *path) watch(view, path);
}

}  // namespace korvane::platform::first_paint

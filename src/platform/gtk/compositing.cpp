// Whether the web views composite on the GPU.
//
// Two checks, the second only where the first lets acceleration on: the
// display (a render node and a GL context for it), then the web process's
// own report of its GPU (WebKit's GPU information page, read in a web view
// that is never shown). A web process that renders with no GL or with a
// software rasteriser turns compositing off for every web view, and the
// views already open start again on the software path: the accelerated path's
// frames do not reliably reach the screen there.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/logging.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace korvane::platform::gtk {

namespace {

// Lines "name<TAB>value" of the two-cell rows of WebKit's GPU page.
constexpr const char* kReportScript =
    "Array.from(document.querySelectorAll('tr'))"
    ".filter((r) => r.cells.length === 2)"
    ".map((r) => r.cells[0].innerText.trim() + '\\t' + r.cells[1].innerText.replace(/\\s+/g, ' ').trim())"
    ".join('\\n')";

constexpr const char* kReportPage = "webkit://gpu";

// How long the web process may take to answer before acceleration is kept.
constexpr guint kReportLimitSeconds = 30;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<bool> compositing_override() {
  if (const char* forced = std::getenv("KORVANE_COMPOSITING")) {
    std::string_view v(forced);
    if (v == "on") return true;
    if (v == "off") return false;
  }
  return std::nullopt;
}

bool display_supports_compositing() {
  bool render_node = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) render_node = true;
  }
  if (!render_node) return false;
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return false;
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(root, &error);
  bool ok = gl != nullptr && gdk_gl_context_realize(gl, &error);
  if (error) g_error_free(error);
  if (gl) g_object_unref(gl);
  return ok;
}

bool accelerated_compositing_usable() { return compositing_override().value_or(display_supports_compositing()); }

CompositingReport read_gpu_report(std::string_view lines) {
  CompositingReport report;
  std::optional<std::string> renderer;
  while (!lines.empty()) {
    auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    if (line.substr(0, tab) == "GL_RENDERER") renderer = std::string(line.substr(tab + 1));
  }
  if (!renderer || renderer->empty()) {
    report.accelerated = false;
    report.reason = "the web process has no GL renderer";
    return report;
  }
  report.renderer = *renderer;
  const std::string name = lower(*renderer);
  for (const char* software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe"}) {
    if (name.find(software) != std::string::npos) {
      report.accelerated = false;
      report.reason = "the web process renders with a software rasteriser";
      return report;
    }
  }
  report.accelerated = true;
  return report;
}

// --- the probe (main thread) -------------------------------------------------

struct CompositingProbe {
  std::weak_ptr<GtkShellApp> app;
  WebKitWebView* view = nullptr;
  guint timer = 0;
  bool done = false;
};

void GtkShellApp::probe_compositing() {
  auto* probe = new CompositingProbe{weak_from_this(), nullptr, 0, false};
  probe_ = probe;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, nullptr));
  probe->view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(probe->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  g_signal_connect(probe->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent load, gpointer data) {
                     if (load != WEBKIT_LOAD_FINISHED) return;
                     // The probe may be gone when the answer comes (time limit).
                     auto* app = new std::weak_ptr<GtkShellApp>(static_cast<CompositingProbe*>(data)->app);
                     webkit_web_view_evaluate_javascript(
                         v, kReportScript, -1, nullptr, nullptr, nullptr,
                         [](GObject* source, GAsyncResult* res, gpointer d) {
                           std::unique_ptr<std::weak_ptr<GtkShellApp>> weak(static_cast<std::weak_ptr<GtkShellApp>*>(d));
                           GError* error = nullptr;
                           JSCValue* value =
                               webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                           std::optional<std::string> text;
                           if (value != nullptr && jsc_value_is_string(value)) {
                             char* raw = jsc_value_to_string(value);
                             text = raw ? raw : "";
                             g_free(raw);
                           }
                           if (value) g_object_unref(value);
                           if (error) g_error_free(error);
                           if (auto shell = weak->lock()) shell->compositing_reported(text);
                         },
                         app);
                   }),
                   probe);
  g_signal_connect(probe->view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) -> gboolean {
                     auto* p = static_cast<CompositingProbe*>(data);
                     if (auto app = p->app.lock()) app->compositing_reported(std::nullopt);
                     return TRUE;
                   }),
                   probe);
  probe->timer = g_timeout_add_seconds(kReportLimitSeconds, +[](gpointer data) -> gboolean {
    auto* p = static_cast<CompositingProbe*>(data);
    p->timer = 0;
    if (auto app = p->app.lock()) app->compositing_reported(std::nullopt);
    return G_SOURCE_REMOVE;
  }, probe);
  webkit_web_view_load_uri(probe->view, kReportPage);
}

void GtkShellApp::end_probe(bool later) {
  auto* probe = probe_;
  if (probe == nullptr) return;
  probe_ = nullptr;
  if (probe->timer != 0) g_source_remove(probe->timer);
  g_signal_handlers_disconnect_matched(probe->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, probe);
  auto* view = probe->view;
  delete probe;
  // From one of the view's own callbacks the view goes once it has returned.
  if (later) {
    post_to_main([view] { g_object_unref(view); });
  } else {
    g_object_unref(view);
  }
}

void GtkShellApp::compositing_reported(const std::optional<std::string>& report_text) {
  if (probe_ == nullptr) return;
  end_probe(true);
  if (!report_text) {
    logging::info("korvane_lib::shell", "web view compositing: the web process gave no report; acceleration kept");
    return;
  }
  auto report = read_gpu_report(*report_text);
  if (report.accelerated) return;
  compositing_ = false;
  logging::warn("korvane_lib::shell", "web view compositing: turned off after the web process's report",
                {{"reason", report.reason}, {"renderer", report.renderer}});
  // Views already open change policy and start again in a new web process:
  // a page the web process has begun keeps the accelerated path through a
  // policy change and through a reload in the same process.
  for (auto& w : windows()) {
    auto gw = std::static_pointer_cast<GtkShellWindow>(w);
    if (gw->destroyed_ || gw->view_ == nullptr) continue;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(gw->view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A view that has asked for nothing yet starts its page on the new path;
    // a terminated view forgets its address, so it is kept first.
    const char* uri = webkit_web_view_get_uri(gw->view_);
    if (uri == nullptr || *uri == '\0') continue;
    const std::string address = uri;
    webkit_web_view_terminate_web_process(gw->view_);
    webkit_web_view_load_uri(gw->view_, address.c_str());
  }
}

}  // namespace korvane::platform::gtk

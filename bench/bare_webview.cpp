// The benchmarks' floor: a bare WebKitGTK window, nothing else.
//   korvane_bare_webview DIR
// Serves the files of DIR from memory over a custom scheme (as the app serves
// its page bundle), opens one 1280x800 window on DIR/index.html, and marks
// its first paint in the file named by KORVANE_FIRST_PAINT_FILE with the
// same code as the app's main window. Web views draw without accelerated
// compositing, as the app's do on a display without a GPU (Xvfb).
// Runs until it is killed.
//   korvane_bare_webview --answer FILE N
// The floor of a page call's answer: a page asks N times, one after the
// other, through a script message handler with reply (as the app's bridge
// does), and each time the native side answers the bytes of FILE as one
// string, which the page parses as JSON (as the bridge does). Prints the
// round trips in milliseconds, and the main thread's time in the answer
// handler, as one JSON line, then ends.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/first_paint.hpp"

namespace {

std::map<std::string, std::string> g_files;  // "/index.html" -> bytes

std::string mime_of(const std::string& path) {
  auto ends = [&](const char* s) {
    std::string x(s);
    return path.size() >= x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto it = g_files.find(path);
  if (it == g_files.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_static(it->second.data(), it->second.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(it->second.size()));
  webkit_uri_scheme_response_set_content_type(response, mime_of(path).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool load_dir(const std::string& dir) {
  for (const char* name : {"/index.html", "/static/boot.css", "/static/boot.js"}) {
    std::ifstream in(dir + name, std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    g_files[name] = text.str();
  }
  return g_files.count("/index.html") != 0;
}

std::string g_answer;
double g_handler_ms = 0;

gboolean on_ask(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const gint64 t0 = g_get_monotonic_time();
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), g_answer.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  g_handler_ms += static_cast<double>(g_get_monotonic_time() - t0) / 1000.0;
  return TRUE;
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("{\"handler_ms\":%.3f,\"page\":%s}\n", g_handler_ms, text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

int answer_floor(const std::string& file, int rounds) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  g_answer = text.str();
  if (g_answer.empty()) return 2;
  g_files["/index.html"] = "<!doctype html><html><body><script>\n"
                           "const ask = (m) => window.webkit.messageHandlers.bare.postMessage(m);\n"
                           "addEventListener('load', async () => {\n"
                           "  const times = [];\n"
                           "  for (let i = 0; i < " + std::to_string(rounds) + "; i++) {\n"
                           "    const t0 = performance.now();\n"
                           "    const answer = JSON.parse(await ask('go'));\n"
                           "    if (!answer) throw new Error('no answer');\n"
                           "    times.push(performance.now() - t0);\n"
                           "  }\n"
                           "  window.webkit.messageHandlers.report.postMessage(JSON.stringify(times));\n"
                           "});\n"
                           "</script></body></html>";
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  webkit_web_context_register_uri_scheme(context, "bare", &on_request, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "report");
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_ask), nullptr);
  g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(top), 800, 600);
  gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://page/index.html");
  gtk_widget_show_all(top);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--answer") {
    gtk_init(&argc, &argv);
    return answer_floor(argv[2], std::atoi(argv[3]));
  }
  if (argc != 2 || !load_dir(argv[1])) {
    std::fprintf(stderr, "usage: korvane_bare_webview DIR (with DIR/index.html)\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  webkit_web_context_register_uri_scheme(context, "bare", &on_request, nullptr, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(top), "bare");
  gtk_window_set_default_size(GTK_WINDOW(top), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(top), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
  g_signal_connect(top, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  korvane::platform::first_paint::watch_from_env(view);
  webkit_web_view_load_uri(view, "bare://page/index.html");
  gtk_widget_show_all(top);
  gtk_window_present(GTK_WINDOW(top));
  gtk_main();
  return 0;
}

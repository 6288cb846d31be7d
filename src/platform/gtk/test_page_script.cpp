/*
 * Injects an external script into a web view's pages and lets them request PNG pictures of
 * themselves. A script is added only when an atomic permission flag, an environment variable and a
 * readable file all agree. A picture request arrives as a script message, is checked, and travels
 * through WebKit's asynchronous snapshot call in a heap-allocated request that the completion
 * callback answers and frees. The permission flag is read at the moment a script is added, so it
 * has to be set before that.
 */
#include "platform/gtk/test_page_script.hpp"

#include <cairo.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

#include "base/fsutil.hpp"
#include "platform/shell.hpp"

namespace korvane::platform::gtk {
namespace {

#ifdef NDEBUG
std::atomic<bool> test_page_script_allowed{false};
#else
std::atomic<bool> test_page_script_allowed{true};
#endif

// The signal name in answer_test_shots repeats this text after its "::", so the two must change
// together or messages stop reaching the callback.
constexpr const char* kShotHandler = "korvaneE2e";

// A picture's file name: letters, digits, '.', '-' and '_', ending in
// ".png", never a path.
bool shot_name_ok(const std::string& name) {
  // The size check comes first, so size() - 4 cannot wrap. "a.png" has size 5 and its last ".png"
  // at 1, which equals 5 - 4; ".png" alone is too short.
  if (name.size() < 5 || name.size() > 100 || name.rfind(".png") != name.size() - 4 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return name.find("..") == std::string::npos;
}

// Carries one request across the asynchronous snapshot. It owns a reference to both reply and
// context, which on_snapshot releases before deleting it.
struct ShotRequest {
  WebKitScriptMessageReply* reply;
  JSCContext* context;  // the asking page's, for the answer
  std::filesystem::path file;
};

void answer_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

// Cairo hands over the PNG in pieces, so each call appends to the string behind closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Completes the request begun in on_shot_message. Each branch sends one answer, an error text or
// the size, and all of them reach the shared release at the end.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<ShotRequest*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    answer_error(request->reply, std::string("no picture of the page: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  } else {
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
    // The size must be read before the surface is destroyed on the next line.
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      answer_error(request->reply, std::string("the picture could not be encoded: ") + cairo_status_to_string(status));
    } else if (auto written = fsutil::write_atomic(request->file, png); !written) {
      answer_error(request->reply, written.error().chain());
    } else {
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      JSCValue* answer = jsc_value_new_string(request->context, size.c_str());
      webkit_script_message_reply_return_value(request->reply, answer);
      g_object_unref(answer);
    }
  }
  g_object_unref(request->context);
  webkit_script_message_reply_unref(request->reply);
  delete request;
}

// Refuses a bad request at once; otherwise starts the snapshot and leaves the answer to
// on_snapshot. TRUE marks the message as handled in both cases.
gboolean on_shot_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(data);
  const char* dir = std::getenv("KORVANE_E2E_SHOTS");
  if (!dir || !*dir) {
    answer_error(reply, "KORVANE_E2E_SHOTS names no folder for the pictures");
    return TRUE;
  }
  JSCValue* name_value = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "shot") : nullptr;
  char* raw = name_value && jsc_value_is_string(name_value) ? jsc_value_to_string(name_value) : nullptr;
  // A message that is no object, or whose "shot" is missing or no string, becomes an empty name,
  // which shot_name_ok turns down for its length.
  const std::string name = raw ? raw : "";
  g_free(raw);
  if (name_value) g_object_unref(name_value);
  if (!shot_name_ok(name)) {
    answer_error(reply, "a picture needs a plain file name ending in .png");
    return TRUE;
  }
  // Both references are needed because the answer is sent after this callback has returned.
  auto* request = new ShotRequest{webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                  std::filesystem::path(dir) / name};
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, request);
  return TRUE;
}

}  // namespace

bool add_test_page_script(WebKitUserContentManager* content) {
  if (!test_page_script_allowed.load()) return false;
  const char* path = std::getenv("KORVANE_E2E_SCRIPT");
  if (!path || !*path) return false;
  auto text = fsutil::read_file(path);
  if (!text) {
    spdlog::warn("e2e: cannot read the test page script: {}", text.error().chain());
    return false;
  }
  WebKitUserScript* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager keeps its own reference, so the one from webkit_user_script_new is dropped here.
  webkit_user_script_unref(script);
  spdlog::info("e2e: test page script added");
  return true;
}

void answer_test_shots(WebKitUserContentManager* content, WebKitWebView* view) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kShotHandler, nullptr);
  // Disconnected when the view goes, which also takes its content manager.
  g_signal_connect_object(content, "script-message-with-reply-received::korvaneE2e", G_CALLBACK(on_shot_message),
                          view, GConnectFlags(0));
}

}  // namespace korvane::platform::gtk

namespace korvane::platform {
void allow_test_page_script() { gtk::test_page_script_allowed.store(true); }
}  // namespace korvane::platform

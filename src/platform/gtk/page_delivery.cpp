// The GTK shell's page delivery: what native code sends the pages goes into
// each window's outbox (only the events its page listens to, within its
// bound) and from there to the page, a batch to one script evaluation, from
// the main loop below redrawing.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gtk/gtk_internal.hpp"
#include "base/free_memory.hpp"
#include "base/json.hpp"

namespace korvane::platform::gtk {

void GtkShellWindow::schedule_delivery(const std::shared_ptr<GtkShellWindow>& self) {
  if (!outbox_.ready() || delivery_posted_.exchange(true)) return;
  // Below redrawing: a stream of events (a terminal's flood of output) never
  // keeps the windows from drawing and the pages from getting their frames.
  post_to_main([self] { self->deliver(self); }, G_PRIORITY_DEFAULT_IDLE);
}

namespace {

struct HandOver {
  std::shared_ptr<GtkShellWindow> window;
  std::uint64_t id = 0;
};

// Above this much held for a page since it last caught up, the memory it
// took goes back to the system when it has.
constexpr std::size_t kTrimAfterBytes = 8u << 20;

}  // namespace

// Main thread only.
void GtkShellWindow::deliver(const std::shared_ptr<GtkShellWindow>& self) {
  // Cleared first: an event queued from now on posts a new run.
  delivery_posted_.store(false);
  auto app = app_.lock();
  const bool admitted = app && !destroyed_ && view_ != nullptr &&
                        check_page(app->context_.access, app->configured_origins_->urls(),
                                   PageRequest{label_, committed_url_, true});
  while (auto batch = outbox_.take()) {
    if (!admitted) {
      outbox_.finished(batch->bytes);
      continue;
    }
    // One call carries the batch; the page's bridge hands the events to
    // its listeners one by one, in order. It counts as run when the page's
    // listeners can take more (the promise the bridge answers has settled).
    // The batch goes as the call's argument, JSON text, so that the script
    // is the same every time (compiled once; a new source per batch would
    // be parsed and kept as code).
    std::string runs = batch->script_argument();
    std::string script;
    GVariant* arguments = nullptr;
    if (g_utf8_validate(runs.data(), static_cast<gssize>(runs.size()), nullptr)) {
      script = "return window.__KORVANE_DELIVER_ALL__ && window.__KORVANE_DELIVER_ALL__(JSON.parse(runs));";
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert_value(&dict, "runs", g_variant_new_take_string(g_strndup(runs.data(), runs.size())));
      // Held here and let go after the call, whether or not the call takes
      // a reference of its own.
      arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    } else {
      script = "return window.__KORVANE_DELIVER_ALL__ && window.__KORVANE_DELIVER_ALL__(";
      script += runs;
      script += ");";
    }
    runs = std::string();
    const std::uint64_t id = next_hand_over_++;
    handed_.emplace(id, batch->bytes);
    auto* hand_over = new HandOver{self, id};
    batch.reset();
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), static_cast<gssize>(script.size()), arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<HandOver> done(static_cast<HandOver*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          done->window->delivered(done->window, done->id);
        },
        hand_over);
    if (arguments) g_variant_unref(arguments);
  }
}

// Main thread only.
void GtkShellWindow::delivered(const std::shared_ptr<GtkShellWindow>& self, std::uint64_t id) {
  auto it = handed_.find(id);
  if (it == handed_.end()) return;  // counted off when its page was replaced
  outbox_.finished(it->second);
  handed_.erase(it);
  if (outbox_.idle()) {
    // Caught up after a flood: the freed memory goes back to the system
    // (the allocator keeps it otherwise) once no other flood follows.
    if (outbox_.take_peak() >= kTrimAfterBytes) return_free_memory_soon();
    return;
  }
  schedule_delivery(self);
}

// Main thread only. A page may be replaced while it holds hand-overs back
// (a promise that never settles): they stop counting against the bound.
void GtkShellWindow::page_replaced(const std::shared_ptr<GtkShellWindow>& self) {
  outbox_.reset();
  for (const auto& entry : handed_) outbox_.finished(entry.second);
  handed_.clear();
  schedule_delivery(self);
}

// --- events ---------------------------------------------------------------

Result<void> GtkShellApp::emit(std::string_view event, const json::Value& payload) {
  return emit_body(std::nullopt, event, json::dump(payload));
}

Result<void> GtkShellApp::emit_to(std::string_view label, std::string_view event,
                                  const json::Value& payload) {
  return emit_body(label, event, json::dump(payload));
}

Result<void> GtkShellApp::emit_text(std::string_view event, std::string_view payload_json) {
  // The text goes into the page's script: only a well-formed JSON value.
  if (auto node = json::parse(payload_json); !node) {
    return fail(std::move(node).error().context("page event payload"));
  }
  return emit_body(std::nullopt, event, std::string(payload_json));
}

Result<void> GtkShellApp::emit_text_to(std::string_view label, std::string_view event,
                                       std::string_view payload_json) {
  if (auto node = json::parse(payload_json); !node) {
    return fail(std::move(node).error().context("page event payload"));
  }
  return emit_body(label, event, std::string(payload_json));
}

Result<void> GtkShellApp::emit_body(std::optional<std::string_view> label, std::string_view event, std::string body) {
  auto text = std::make_shared<const std::string>(std::move(body));
  OutgoingEvent one{event, {}, OutgoingEvent::Loss::never, {}};
  return emit_events(label, std::span<const OutgoingEvent>(&one, 1), [&text](std::size_t) { return text; }, nullptr);
}

namespace {

// The windows an emission goes to: those with `label`, or all.
std::vector<std::shared_ptr<GtkShellWindow>> targets_of(
    std::mutex& mu, const std::map<std::string, std::shared_ptr<GtkShellWindow>>& windows,
    std::optional<std::string_view> label) {
  std::vector<std::shared_ptr<GtkShellWindow>> targets;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [l, w] : windows) {
    if (!label || *label == l) targets.push_back(w);
  }
  return targets;
}

Result<void> check_names(std::span<const OutgoingEvent> events) {
  for (const auto& e : events) {
    if (e.event.empty()) return fail("page event name is empty");
  }
  return {};
}

}  // namespace

Result<void> GtkShellApp::emit_events(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                                      const BodyMaker& body, DropNoticeMaker notice) {
  KV_TRY(check_names(events));
  // Each text is made once, by the first window that takes its event, and
  // shared by the others.
  std::vector<std::shared_ptr<const std::string>> made(events.size());
  for (auto& w : targets_of(windows_mutex_, windows_, label)) {
    offer_series(w->outbox(), events, made, body, notice);
    w->schedule_delivery(w);
  }
  return {};
}

Result<void> GtkShellApp::emit_series(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                                      const SeriesMaker& make, DropNoticeMaker notice, bool more_follows) {
  KV_TRY(check_names(events));
  // The texts are made at once, by the first window that takes one of the
  // events, and shared by the others.
  std::shared_ptr<const SeriesTexts> made;
  for (auto& w : targets_of(windows_mutex_, windows_, label)) {
    offer_series_texts(w->outbox(), events, made, make, notice);
    // With more at once, the page gets this series with the next one (one
    // script run for both), unless it fills a hand-over already.
    if (!more_follows || w->outbox().holds_a_batch()) w->schedule_delivery(w);
  }
  return {};
}

bool GtkShellApp::wait_for_room(std::string_view label, std::chrono::milliseconds max) {
  std::shared_ptr<GtkShellWindow> window;
  {
    std::lock_guard<std::mutex> lock(windows_mutex_);
    if (auto it = windows_.find(std::string(label)); it != windows_.end()) window = it->second;
  }
  // The main thread runs the page's hand-overs: it never waits for them.
  if (!window || on_main_thread()) return true;
  return window->outbox().wait_for_room(max);
}

}  // namespace korvane::platform::gtk

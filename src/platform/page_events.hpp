// Events from native code to the web pages.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane {

// Sends named page events ("korvane://bridge", "tray://open-settings", ...)
// with a JSON payload to every window. Implementations may be called from any
// thread; the desktop shell delivers on its own thread.
class PageEmitter {
 public:
  virtual ~PageEmitter() = default;
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;
  // The same with the payload as JSON text, which reaches the pages as it
  // stands: records whose keys keep a declared order (a bridge envelope, a
  // notification) are sent this way. By default the text is read into a
  // tree and sent through `emit`.
  virtual Result<void> emit_text(std::string_view event, std::string_view payload_json) {
    auto node = json::parse(payload_json);
    if (!node) return fail(std::move(node).error().context("page event payload"));
    return emit(event, json::to_tree(*node));
  }
  // The text form to the windows with this label only. An emitter without
  // windows (a recorder) has one audience: by default this is `emit_text`.
  virtual Result<void> emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    (void)label;
    return emit_text(event, payload_json);
  }
};

}  // namespace korvane

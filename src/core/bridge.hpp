// The native-to-page bridge: every message is one BridgeEnvelope sent as the
// page event "korvane://bridge".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/page_events.hpp"

namespace korvane {

struct BridgeEnvelope {
  std::uint8_t version = 1;
  std::string source;
  std::string topic;
  std::string action;
  std::uint64_t timestamp = 0;
  json::Value payload;

  bool operator==(const BridgeEnvelope&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version);
    f("source", s.source);
    f("topic", s.topic);
    f("action", s.action);
    f("timestamp", s.timestamp);
    f("payload", s.payload);
  }

  // Version 1, the native source tag, the current Unix time in milliseconds.
  static BridgeEnvelope native(std::string_view topic, std::string_view action, json::Value payload);
  // The same at a given moment (a clock before 1970 gives 0).
  static BridgeEnvelope native_at(std::string_view topic, std::string_view action, json::Value payload,
                                  std::chrono::system_clock::time_point now);

  // Compact JSON, the six keys in declared order; payload objects in key order.
  std::string to_text() const;
  // Strict reader of the object form the pages send.
  static Result<BridgeEnvelope> from_node(const json::Node& node);
  static Result<BridgeEnvelope> from_text(std::string_view text);
};

namespace bridge {

inline constexpr std::string_view kEvent = "korvane://bridge";
// The source tag of every envelope made by the native side.
inline constexpr std::string_view kNativeSource = "korvane-native";

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point now);

// The topics of the terminal window alone: a terminal's output and the
// workbench's tab events reach no other page (the main window may show a
// remote page).
inline constexpr std::string_view kPtyTopic = "pty";
inline constexpr std::string_view kWorkbenchTopic = "workbench";
inline constexpr std::string_view kTerminalWindow = "terminal";
// The window label a topic's envelopes go to; none: every window.
std::optional<std::string_view> topic_window(std::string_view topic);

// Wraps the payload in a native envelope and sends it to the windows of its
// topic (every window for most topics). A failure is logged ("bridge emit
// failed") and not reported to the caller.
void emit_native(PageEmitter& app, std::string_view topic, std::string_view action, json::Value payload);
// The same for bulk output (a line of a task's log): a page that falls behind
// may lose it, and is then told how many of `key`'s it lost.
void emit_native_bulk(PageEmitter& app, std::string_view topic, std::string_view action, std::string_view key,
                      json::Value payload);

// The action of the notice a page gets in place of the bulk envelopes it
// lost: payload `dropped` (how many) and `session_id` (topic
// "runtime_session") or `task_id` (topic "task"), the id whose lines they
// were; the page reads them back from the log.
inline constexpr std::string_view kLinesDroppedAction = "lines_dropped";
// The notice's envelope text (a `DropNoticeMaker`).
std::string lines_dropped_notice(std::string_view topic, std::string_view key, std::uint64_t dropped);

}  // namespace bridge

}  // namespace korvane

// Session events to the pages: the bridge topic "runtime_session", one
// envelope per event, its action the event's type tag and its payload the
// event's value form.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "events/events.hpp"
#include "events/logs.hpp"
#include "platform/page_events.hpp"

namespace korvane::events {

// Hands a burst of one session's events to the pages, in order. Each
// envelope's text is made only when some window takes it, and once for all
// of them. A window that falls behind may leave out lines of output, and
// further behind activity (`loss_of`); it is told so. A failure is logged
// ("bridge emit failed"). `more_follows`: another burst comes at once (the
// rest of one read), which a page may get with this one.
void emit_to_pages(PageEmitter& app, std::span<const SessionEvent> events, bool more_follows = false);
// The same with the burst's line stretches found already (`line_stretches`).
void emit_to_pages(PageEmitter& app, std::span<const SessionEvent> events, std::span<const LineStretch> stretches,
                   bool more_follows);

// The same for a burst read from a session's output: runs of lines and the
// events between them (`publish_entries`).
void emit_entries_to_pages(PageEmitter& app, std::span<const logs::LogEntry> entries, bool more_follows);

// What a window that falls behind may leave out: the lines (stdout,
// stderr) first; tool calls, file changes, commands and thread deltas only
// far behind; never a state or a decision (start, end, approvals,
// elicitations, retries, post-session steps, memory).
OutgoingEvent::Loss loss_of(const SessionEvent& event);

// The envelope text of one session event, made at `millis` (Unix time in
// milliseconds): the text `BridgeEnvelope::native(...).to_text()` makes,
// written straight for the line events.
std::string session_envelope_text(const SessionEvent& event, std::uint64_t millis);

}  // namespace korvane::events

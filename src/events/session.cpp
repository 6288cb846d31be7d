/*
 * Turns session states into message text and session records into JSON and back.
 */
#include "events/session.hpp"

namespace korvane::events {

std::string_view display_name(SessionState s) {
  static constexpr std::array<std::string_view, 6> kNames = {"Pending",   "Running", "Stopping",
                                                             "Completed", "Failed",  "Stopped"};
  // The state indexes the table unchecked, so both must keep the same order and length.
  return kNames[static_cast<std::size_t>(s)];
}

std::string Session::serialize() const { return json::to_pretty(*this); }

Result<Session> Session::deserialize(std::string_view text) { return json::from_text<Session>(text); }

}  // namespace korvane::events

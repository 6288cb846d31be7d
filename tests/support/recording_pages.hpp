// The pages as a test sees them: every session envelope the code under test
// sends to the windows, as (action, payload) with the session it names.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/page_events.hpp"

namespace korvane::testing {

class RecordingPages final : public PageEmitter {
 public:
  struct Envelope {
    std::string action;
    std::string session_id;
    json::Value payload;
  };

  Result<void> emit(std::string_view, const json::Value& envelope) override {
    if (envelope.value("topic", "") != "runtime_session") return {};
    json::Value payload = envelope.value("payload", json::Value());
    std::lock_guard lock(mu_);
    sent_.push_back(Envelope{envelope.value("action", ""), payload.value("session_id", ""), std::move(payload)});
    return {};
  }
  // The envelopes about `session_id`, in the order they were sent.
  std::vector<Envelope> of(const std::string& session_id) const {
    std::lock_guard lock(mu_);
    std::vector<Envelope> out;
    for (const auto& e : sent_)
      if (e.session_id == session_id) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Envelope> sent_;
};

}  // namespace korvane::testing

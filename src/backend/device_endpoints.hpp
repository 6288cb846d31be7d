// The records of the device calls of the backend client: registering this
// device's agent tools as runtimes, claiming the tasks queued for it, the
// tasks the backend believes still run here, the control channel's ticket and
// a task's final report. The calls themselves are members of `ApiClient`.
//
// Records read from the backend skip keys they do not list, refuse a repeated
// key and a missing required one, and may also arrive as an array of their
// values in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/claimed_task.hpp"
#include "base/json.hpp"
#include "base/json_seq.hpp"

namespace korvane::backend {

// A task's final report. All three keys are always written, the absent ones
// as null.
struct TaskReport {
  std::string status;  // "completed", "failed" or "cancelled"
  std::optional<std::string> result_summary;
  std::optional<std::int32_t> exit_code;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("status", s.status);
    f("result_summary", s.result_summary);
    f("exit_code", s.exit_code);
  }
  bool operator==(const TaskReport&) const = default;
};

// One detected agent tool as registered. `account` is left out of the JSON
// altogether when there is none; `version` is written as null.
struct RegisterRuntime {
  std::string name;
  std::string type;  // the provider
  std::optional<std::string> version;
  std::string status;
  std::string path;
  std::optional<std::string> account;

  bool operator==(const RegisterRuntime&) const = default;
};

// The body of the registration.
struct RegisterRequest {
  std::string daemon_id;
  std::optional<std::string> workspace_id;
  std::string device_name;
  std::string platform;
  std::vector<RegisterRuntime> runtimes;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("daemon_id", s.daemon_id);
    f("workspace_id", s.workspace_id);
    f("device_name", s.device_name);
    f("platform", s.platform);
    f("runtimes", s.runtimes);
  }
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterResponseRuntime {
  static constexpr std::string_view struct_name = "RegisterResponseRuntime";
  std::string id;    // the backend's runtime id
  std::string type;  // the provider it was registered for
  std::string name;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("type", s.type);
    f("name", s.name, json::defaulted);
  }
  bool operator==(const RegisterResponseRuntime&) const = default;
};

struct RegisterResponse {
  static constexpr std::string_view struct_name = "RegisterResponse";
  std::string daemon_id;
  std::vector<RegisterResponseRuntime> runtimes;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("daemon_id", s.daemon_id, json::defaulted);
    f("runtimes", s.runtimes, json::defaulted);
  }
  bool operator==(const RegisterResponse&) const = default;
};

// A task of a claim reply that does not read as a task: its id when one
// could be read (a string "id" member), and why it was refused.
struct RejectedTask {
  std::optional<std::string> id;
  std::string error;
  bool operator==(const RejectedTask&) const = default;
};

// A claim reply read task by task: the tasks that read, in the backend's
// order, and those that did not.
struct ClaimReply {
  std::vector<ClaimedTask> tasks;
  std::vector<RejectedTask> rejected;
};

// The reply of a claim answered with 200 and a body.
struct DeviceClaimResponse {
  static constexpr std::string_view struct_name = "DeviceClaimResponse";
  std::vector<ClaimedTask> tasks;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("tasks", s.tasks, json::defaulted);
  }
};

// A task the backend believes is running on this device.
struct RunningTaskRef {
  static constexpr std::string_view struct_name = "RunningTaskRef";
  std::string id;
  std::string agent_id;
  std::string project_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("agent_id", s.agent_id, json::defaulted);
    f("project_id", s.project_id, json::defaulted);
  }
  bool operator==(const RunningTaskRef&) const = default;
};

// The short-lived ticket that opens the control channel. Never log `ticket`.
struct WsTicket {
  static constexpr std::string_view struct_name = "WsTicket";
  std::string ticket;
  std::string expires_at;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("ticket", s.ticket);
    f("expires_at", s.expires_at);
  }
  bool operator==(const WsTicket&) const = default;
};

}  // namespace korvane::backend

template <>
struct korvane::json::Codec<korvane::backend::RegisterRuntime> {
  template <typename W>
  static void write(W& w, const korvane::backend::RegisterRuntime& v) {
    w.begin_object();
    w.key("name");
    w.string(v.name);
    w.key("type");
    w.string(v.type);
    w.key("version");
    Codec<std::optional<std::string>>::write(w, v.version);
    w.key("status");
    w.string(v.status);
    w.key("path");
    w.string(v.path);
    if (v.account) {
      w.key("account");
      w.string(*v.account);
    }
    w.end_object();
  }
};

// The records of the backend calls that serve the signed-in user and the
// pages: the current user, the local project folders of this device, a
// project's memory entries, the notification preference and the terminal
// intervention notice. The calls are members of `ApiClient`; the sign-in
// exchange's records stand beside it in api_client.hpp.
//
// Records read skip keys they do not list, refuse a repeated key, a missing
// required one and a null outside the optional fields, and may also arrive as
// an array of their values in field order. Written to the pages as objects
// with every key in field order, an absent optional as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_seq.hpp"

namespace korvane::backend {

// The signed-in user (GET /api/me).
struct CurrentUser {
  static constexpr std::string_view struct_name = "CurrentUser";
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("email", s.email);
    f("name", s.name);
    f("avatar_url", s.avatar_url);
  }
  bool operator==(const CurrentUser&) const = default;
};

// One repository folder of a project.
struct WorkspaceRepo {
  static constexpr std::string_view struct_name = "WorkspaceRepo";
  std::string name;
  json::PathOrId path;
  bool is_primary = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("path", s.path);
    f("is_primary", s.is_primary, json::defaulted);
  }
  bool operator==(const WorkspaceRepo&) const = default;
};

// One of the user's projects with its folders on this device.
struct LocalWorkspaceProject {
  static constexpr std::string_view struct_name = "LocalWorkspaceProject";
  std::string project_id;
  std::string name;
  std::optional<std::string> root_path;
  std::vector<WorkspaceRepo> repos;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("project_id", s.project_id);
    f("name", s.name);
    f("root_path", s.root_path);
    f("repos", s.repos, json::defaulted);
  }
  bool operator==(const LocalWorkspaceProject&) const = default;
};

// The body that binds a project's folders on this device; `root_path` is left
// out of the JSON altogether when absent.
struct UpsertLocalPathRequest {
  std::optional<std::string> root_path;
  std::vector<WorkspaceRepo> repos;

  bool operator==(const UpsertLocalPathRequest&) const = default;
};

// One memory entry of a project, as offered for choosing.
struct MemoryEntryOption {
  static constexpr std::string_view struct_name = "MemoryEntryOption";
  std::string id;
  std::string title;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("title", s.title);
  }
  bool operator==(const MemoryEntryOption&) const = default;
};

// The reply of the project-memory list.
struct MemoryListResponse {
  static constexpr std::string_view struct_name = "MemoryListResponse";
  std::vector<MemoryEntryOption> items;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", s.items);
  }
  bool operator==(const MemoryListResponse&) const = default;
};

// A terminal tab's tool call that the hook gate routed to the user. Written
// with its keys in ascending byte order (as here), `project_id` null when
// the tab has no project.
struct TerminalIntervention {
  std::string cwd;
  std::optional<std::string> project_id;
  std::string reason;
  std::string session_id;
  std::string tool_name;
  std::string window_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("cwd", s.cwd);
    f("project_id", s.project_id);
    f("reason", s.reason);
    f("session_id", s.session_id);
    f("tool_name", s.tool_name);
    f("window_id", s.window_id);
  }
  bool operator==(const TerminalIntervention&) const = default;
};

inline constexpr std::string_view kCurrentUserPath = "/api/me";
inline constexpr std::string_view kNotificationPreferencesPath = "/api/me/notification-preferences";
inline constexpr std::string_view kTerminalInterventionsPath = "/api/me/terminal-interventions";

}  // namespace korvane::backend

template <>
struct korvane::json::Codec<korvane::backend::UpsertLocalPathRequest> {
  template <typename W>
  static void write(W& w, const korvane::backend::UpsertLocalPathRequest& v) {
    w.begin_object();
    if (v.root_path) {
      w.key("root_path");
      w.string(*v.root_path);
    }
    w.key("repos");
    Codec<std::vector<korvane::backend::WorkspaceRepo>>::write(w, v.repos);
    w.end_object();
  }
};

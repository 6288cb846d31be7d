// The backend's record of where the user's projects live on this device: the
// list of projects with their local paths, and the binding of one project's
// paths. Both calls go to the configured server with the login session's
// token, through the backend client's HTTP settings. They block: call them
// from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_client.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::backend {

struct WorkspaceRepo {
  std::string name;
  std::string path;
  bool is_primary = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("path", s.path);
    f("is_primary", s.is_primary, json::defaulted);
  }
  bool operator==(const WorkspaceRepo&) const = default;
};

struct LocalWorkspaceProject {
  std::string project_id;
  std::string name;
  std::optional<std::string> root_path;  // written as null when none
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

struct UpsertLocalPathRequest {
  std::optional<std::string> root_path;  // the key is left out when none
  std::vector<WorkspaceRepo> repos;      // always written

  std::string to_text() const;
};

// The byte form of application/x-www-form-urlencoded: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

// GET /api/me/local-workspaces?device_key=<key>. Errors: "not authenticated"
// (no token: nothing sent; or 401, 403), "GET <url>" (no answer, or a URL that
// may not receive the token), "<status>: <body>", "parsing response from
// <path>: <body>".
Result<std::vector<LocalWorkspaceProject>> list_local_workspaces(const ApiClient& api, std::string_view device_key);

// PUT /api/projects/<id>/local-paths?device_key=<key> with the request as
// JSON; the answer must be one JSON value and is dropped. Errors as above,
// with "PUT <url>".
Result<void> upsert_local_path(const ApiClient& api, std::string_view project_id, std::string_view device_key,
                               const UpsertLocalPathRequest& request);

}  // namespace korvane::backend

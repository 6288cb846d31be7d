/*
 * Decodes one claimed task from a JSON object. Each member is looked up in a key table: a known
 * key is read into its field, another one is kept as a tree in `extra`. After the loop the
 * required keys are checked, and the finished task is handed over.
 */
#include "backend/claimed_task.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace korvane::json {

namespace {

template <typename T>
Result<void> read_field(const Node& value, T& member) {
  return Codec<T>::read(value, member);
}

}  // namespace

Result<void> Codec<backend::ClaimedTask>::read(const Node& n, backend::ClaimedTask& out) {
  if (n.kind != Kind::Object) return fail(type_error(n, "struct ClaimedTask"));
  backend::ClaimedTask task;
  // The order carries meaning: the position of a key selects its case in the switch below, and the
  // first four are the required ones. A new key needs its own case, and must not be placed among
  // those four unless it is required too.
  static constexpr std::array<std::string_view, 13> kKeys = {
      "id",       "agent_id",         "runtime_id",     "daemon_id", "device_info", "project_id", "issue_id",
      "prompt",   "prior_session_id", "prior_work_dir", "mode_id",   "input",       "agent"};
  // Tracked apart from the fields, since an optional that was given as null looks the same as one
  // never given.
  std::array<bool, kKeys.size()> seen{};
  for (const auto& m : n.members) {
    std::size_t index = 0;
    while (index < kKeys.size() && kKeys[index] != m.key) ++index;
    if (index == kKeys.size()) {
      task.extra.insert_or_assign(std::string(m.key), to_tree(m.value));
      continue;
    }
    if (seen[index]) return fail(duplicate_field(kKeys[index]));
    seen[index] = true;
    Result<void> status;
    switch (index) {
      case 0: status = read_field(m.value, task.id); break;
      case 1: status = read_field(m.value, task.agent_id); break;
      case 2: status = read_field(m.value, task.runtime_id); break;
      case 3: status = read_field(m.value, task.daemon_id); break;
      case 4: status = read_field(m.value, task.device_info); break;
      case 5: status = read_field(m.value, task.project_id); break;
      case 6: status = read_field(m.value, task.issue_id); break;
      case 7: status = read_field(m.value, task.prompt); break;
      case 8: status = read_field(m.value, task.prior_session_id); break;
      case 9: status = read_field(m.value, task.prior_work_dir); break;
      case 10: status = read_field(m.value, task.mode_id); break;
      case 11: status = read_field(m.value, task.input); break;
      default: status = read_field(m.value, task.agent); break;
    }
    KV_TRY(status);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return fail(missing_field(kKeys[i]));
  }
  // Assigned only at the end, so a failed read leaves the caller's object as it was.
  out = std::move(task);
  return {};
}

}  // namespace korvane::json

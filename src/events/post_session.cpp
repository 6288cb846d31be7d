/*
 * Settles which post-session options apply, either by laying override keys over a request or by
 * reading two flags from a task's JSON input. Both functions can return no options at all, which
 * is distinct from options with every flag false.
 */
#include "events/post_session.hpp"

namespace korvane::events {

std::optional<PostSessionOptions> apply_post_session_overrides(std::optional<PostSessionOptions> request,
                                                               const PostSessionOverrides& o) {
  if (!o.any()) return request;
  // One present override is enough to create options, even one holding false: no request plus
  // auto_pr=false gives an all-false set, not nullopt.
  PostSessionOptions out = request.value_or(PostSessionOptions{});
  if (o.auto_test) out.auto_test = *o.auto_test;
  if (o.auto_commit) out.auto_commit = *o.auto_commit;
  if (o.auto_pr) out.auto_pr = *o.auto_pr;
  if (o.test_cmd) out.test_cmd_override = *o.test_cmd;
  if (o.commit_message_template) out.commit_message_template = *o.commit_message_template;
  if (o.pr_title_template) out.pr_title_template = *o.pr_title_template;
  if (o.pr_body_template) out.pr_body_template = *o.pr_body_template;
  return out;
}

std::optional<PostSessionOptions> options_from_task_input(const json::Value* input) {
  if (!input || !input->is_object()) return std::nullopt;
  auto flag = [input](const char* key) {
    auto it = input->find(key);
    // No coercion: the string "true" or the number 1 counts as false.
    return it != input->end() && it->is_boolean() && it->get<bool>();
  };
  const bool commit = flag("auto_commit");
  const bool pr = flag("auto_pr");
  if (!commit && !pr) return std::nullopt;
  PostSessionOptions out;
  out.auto_commit = commit;
  out.auto_pr = pr;
  return out;
}

}  // namespace korvane::events

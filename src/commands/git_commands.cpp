// The git commands of the pages: each reads its `args` record and runs one
// operation of the workspace's git module.
#include "commands/commands.hpp"

#include "workspace/git_branches.hpp"

namespace korvane::commands {

void register_git_commands(CommandTable& table) {
  namespace gb = workspace::git_branches;
  using workspace::GitAddWorktreeArgs;
  using workspace::GitCheckoutArgs;
  using workspace::GitDeleteBranchArgs;
  using workspace::GitRemoveWorktreeArgs;
  using workspace::GitWorkspaceArgs;
  table.add("git_list_worktrees", one_arg_body<GitWorkspaceArgs>("args", gb::list_worktrees));
  table.add("git_add_worktree", one_arg_body<GitAddWorktreeArgs>("args", gb::add_worktree));
  table.add("git_remove_worktree", one_arg_body<GitRemoveWorktreeArgs>("args", gb::remove_worktree));
  table.add("git_checkout", one_arg_body<GitCheckoutArgs>("args", gb::checkout));
  table.add("git_delete_branch", one_arg_body<GitDeleteBranchArgs>("args", gb::delete_branch));
  table.add("git_list_branches", one_arg_body<GitWorkspaceArgs>("args", gb::list_branches));
  table.add("git_repo_status", one_arg_body<GitWorkspaceArgs>("args", gb::repo_status));
  table.add("git_file_statuses", one_arg_body<GitWorkspaceArgs>("args", gb::file_statuses));
  table.add("git_list_prs", one_arg_body<GitWorkspaceArgs>("args", gb::list_prs));
}

}  // namespace korvane::commands

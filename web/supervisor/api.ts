// The native commands of the supervisor page, typed. Field names are the
// native side's own (snake_case records, camelCase top-level arguments).
import { invoke, type Json } from "../shared/bridge";

export interface CurrentUser {
  id: string;
  email?: string | null;
  name?: string | null;
  avatar_url?: string | null;
}

export interface AuthStatus {
  authenticated: boolean;
  server_url: string;
  workspace_id: string | null;
  user: CurrentUser | null;
}

export interface DetectedRuntime {
  name: string;
  provider: string;
  bin: string;
  version: string | null;
  path: string | null;
  status: string;
  account: Json;
}

export interface DaemonStatus {
  running: boolean;
  last_error: string | null;
  runtimes: DetectedRuntime[];
  registered_runtime_ids: string[];
}

export interface ConsumptionLimit {
  enabled: boolean;
  max_units_per_5h: number;
}

export type ProxyMode = "none" | "system" | "custom";

export interface SupervisorPreferences {
  auto_launch_on_boot: boolean;
  auto_launch_on_boot_supported: boolean;
  auto_start_daemon: boolean;
  runtime_consumption_limits: Record<string, ConsumptionLimit>;
  proxy_mode: ProxyMode;
  proxy_url: string | null;
}

export interface PreferencesUpdate {
  auto_launch_on_boot?: boolean;
  auto_start_daemon?: boolean;
  runtime_consumption_limits?: Record<string, ConsumptionLimit>;
  proxy_mode?: ProxyMode;
  proxy_url?: string;
}

export interface DesktopBootstrap {
  auth: AuthStatus;
  daemon: DaemonStatus;
  scanned_runtimes: DetectedRuntime[];
  preferences: SupervisorPreferences;
}

export interface RuntimeInfo {
  kind: string;
  display_name: string;
  capabilities: string[];
  available: boolean;
  version: string | null;
  binary_path: string | null;
  account: string | null;
  error: string | null;
  is_custom: boolean;
}

export type StartMode = "one_shot" | "long_running";
export type InputMode = "stdin" | "args_only";
export type OutputParser = "plain" | "json_lines" | "ansi";

export interface CustomCliConfig {
  kind: string;
  name: string;
  description?: string | null;
  command: string;
  args: string[];
  working_dir?: string | null;
  env: Record<string, string>;
  start_mode: StartMode;
  input_mode: InputMode;
  output_parser: OutputParser;
}

export interface RescanRuntimesResponse {
  daemon_id: string;
  runtimes: { id: string; kind: string; name: string }[];
}

export interface JudgePolicy {
  confidence_threshold: number;
  allow_shell: boolean;
  allow_patch: boolean;
  on_low_confidence: string;
  guidance: string | null;
}

export interface TrustedRule {
  id: string;
  description: string;
  toolName: string;
  commandPattern: string;
  denyIfContainsAny: string[];
  reason: string;
}

export interface TrustedRuleConfig {
  version: number;
  rules: TrustedRule[];
}

// A save's answer: null, or where a file that did not parse was kept.
export type HookPolicySaved = { kept_aside: string } | null;

export interface HookPolicy {
  version: number;
  system_prompt: string;
  judge_policy: JudgePolicy;
  trusted_rules: TrustedRuleConfig;
}

export interface ClaudePermissions {
  allow: string[];
  deny: string[];
  ask: string[];
}

export interface UpdateStatus {
  enabled: boolean;
  current: string;
  latest: string;
  update_available: boolean;
  endpoint: string;
  target: string;
  notes: string | null;
  pub_date: string | null;
}

export interface InstallUpdateResult {
  enabled: boolean;
  installed: boolean;
  version: string | null;
  restart_requested: boolean;
}

const call = <T>(command: string, args: Record<string, unknown> = {}) => invoke<T>(command, args as Json);

export const api = {
  bootstrap: () => call<DesktopBootstrap>("get_desktop_bootstrap"),
  authStatus: () => call<AuthStatus>("get_auth_status"),
  setServerUrl: (serverUrl: string) => call<null>("set_server_url", { serverUrl }),
  showOnlineWindow: () => call<null>("show_online_window"),
  openTerminalWindow: () => call<null>("open_terminal_window"),

  preferences: () => call<SupervisorPreferences>("get_supervisor_preferences"),
  updatePreferences: (preferences: PreferencesUpdate) =>
    call<SupervisorPreferences>("update_supervisor_preferences", { preferences }),

  daemonStatus: () => call<DaemonStatus>("get_daemon_status"),
  startDaemon: () => call<null>("start_daemon"),
  stopDaemon: () => call<null>("stop_daemon"),

  runtimes: () => call<RuntimeInfo[]>("runtime_list"),
  rescan: () => call<RescanRuntimesResponse>("rescan_runtimes"),
  scan: () => call<DetectedRuntime[]>("scan_runtimes"),
  setConcurrency: (kind: string, limit: number) => call<null>("runtime_set_concurrency", { args: { kind, limit } }),
  customRuntimes: () => call<CustomCliConfig[]>("runtime_list_custom_runtimes"),
  saveCustomRuntime: (config: CustomCliConfig) => call<RuntimeInfo>("runtime_save_custom_runtime", { config }),
  deleteCustomRuntime: (kind: string) => call<null>("runtime_delete_custom_runtime", { args: { kind } }),

  hookPolicy: () => call<HookPolicy>("hook_policy_get"),
  saveHookPolicy: (config: HookPolicy) => call<HookPolicySaved>("hook_policy_save", { config }),
  // Missing keys take the built-in policy's values: an empty record is it.
  resetHookPolicy: () => call<HookPolicySaved>("hook_policy_save", { config: {} }),
  installHooks: () => call<null>("install_claude_hooks"),
  uninstallHooks: () => call<null>("uninstall_claude_hooks"),
  permissions: () => call<ClaudePermissions>("claude_permissions_get"),
  savePermissions: (permissions: ClaudePermissions) => call<null>("claude_permissions_save", { permissions }),

  checkForUpdates: () => call<UpdateStatus>("check_for_updates"),
  installUpdate: () => call<InstallUpdateResult>("install_update"),
};

export type Api = typeof api;

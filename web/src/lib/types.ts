// Records as the core writes them (snake_case keys).

export interface AppStatus {
  all_synced: boolean;
  active_tasks: number;
  queued_tasks: number;
  recent_errors: number;
  paused: boolean;
  online: boolean;
}

export interface TransferEntry {
  filename: string;
  local_path: string;
  target_name: string;
  status: string;
  timestamp: string;
  size_bytes: number;
  error_message: string | null;
}

/** One failure the status' error count counts: a file or folder not sent to a rule's target since it failed. */
export interface SyncFailure {
  filename: string;
  local_path: string;
  rule_id: string;
  rule_name: string;
  /** the account the task went to, or the pool's name when no member took it */
  target_name: string;
  pool_name: string | null;
  target_path: string;
  reason: string;
  failed_at: string;
  /** failed tasks of this path and target since it was last sent */
  failures: number;
}

/** What the Telegram bot does (`start_telegram_bot`, `get_telegram_bot_status`). */
export interface TelegramBotStatus {
  state: "stopped" | "starting" | "connecting" | "running" | "refused";
  username: string | null;
  error: string | null;
}

/** What `add_cloud_account` reports of an account it saved that did not answer its first query. */
export interface UnansweredAccount {
  remote_name: string;
  answers: false;
  advice: string;
}

export interface SyncTarget {
  id: string;
  remote_name: string;
  remote_path: string;
  protocol: string;
  display_name: string;
  jbod_id?: string | null;
}

/**
 * What the last look at a rule's folder found: another disk or folder than the one its files came
 * from, and how many files gone while it was not watched were not removed in the cloud.
 */
export interface RuleFolderState {
  rule_id: string;
  replaced: boolean;
  folder: string;
  sent_from: string;
  unmirrored?: number;
}

export interface SyncRule {
  id: string;
  name: string;
  source_path: string;
  targets: SyncTarget[];
  sync_mode: string;
  interval_minutes?: number | null;
  cron_expression?: string | null;
  strategy: string;
  filter_preset: string;
  custom_excludes: string[];
  encryption_enabled: boolean;
  enabled: boolean;
  conflict_strategy: string;
  /** Whether the folder is there now (`get_sync_rules` only). */
  source_available?: boolean;
}

export interface AppSettings {
  max_workers: number;
  debounce_ms: number;
  bandwidth_limit_kbps: number;
  start_with_os: boolean;
  language: string;
  notification_level: string;
  ai_require_confirmation: boolean;
  ai_enabled: boolean;
  wizard_completed: boolean;
  config_backup_enabled: boolean;
  telegram_bot_token: string;
  telegram_allowed_ids: number[];
}

/** The SFTP or FTP server a pool member finally names, through rclone aliases. */
export interface MemberServer {
  type: "sftp" | "ftp";
  /** The server's own remote. */
  remote: string;
  /**
   * Where the pool's cloud folder starts there: as its own path says ("/…" the server's root, else
   * the account's home), or fixed by an alias's root on the way.
   */
  start: "cloud_folder" | "root" | "home";
}

export interface JbodMember {
  remote_name: string;
  provider: string;
  display_name: string;
  fill_order: number;
  used_bytes: number;
  total_bytes: number;
  /** Null when the member names no SFTP or FTP server. */
  server: MemberServer | null;
}

export interface JbodInfo {
  id: string;
  name: string;
  members: JbodMember[];
  total_bytes: number;
  used_bytes: number;
}

export interface CloudAccountInfo {
  remote_name: string;
  provider: string;
  display_name: string;
  used_bytes: number;
  total_bytes: number;
  connected: boolean;
  enabled: boolean;
  jbod_id: string | null;
  /**
   * Its space is unknown: its provider cannot report it (not connected, not known to be down), or
   * it answered without a total (connected).
   */
  space_unsupported?: boolean;
}

/** An account as the configuration names it, before its server is asked (`list_cloud_accounts`). */
export interface CloudAccountEntry {
  remote_name: string;
  provider: string;
  display_name: string;
  enabled: boolean;
  jbod_id: string | null;
}

export interface DesktopUpdateState {
  local_version?: string | null;
  local_label?: string | null;
  local_phase?: string | null;
  checked_at?: string | null;
  update_available?: boolean;
  latest_version?: string | null;
  latest_label?: string | null;
  latest_phase?: string | null;
  download_url?: string | null;
  published_at?: string | null;
  last_error?: string | null;
  manifest_url?: string | null;
}

export interface QuilmStatus {
  linked: boolean;
  email: string | null;
  reauth_required: boolean;
}

export interface QuilmTokens {
  access_token: string;
  refresh_token: string;
  expires_at: number;
}

export interface TelegramAuthRequest {
  user_id: number;
  username: string | null;
  first_name: string;
}

export type AIProviderName = "local" | "google" | "openai" | "deepseek";

export interface AIConfig {
  provider: AIProviderName;
  model_id: string;
  device: string;
  n_threads: number;
  n_ctx: number;
  max_tokens: number;
  idle_timeout_secs: number;
  require_confirmation: boolean;
  cloud_privacy_acknowledged: boolean;
}

/** The engine state as the core writes it, or as a bare state name. */
export type EngineStateValue = string | { state: string; data?: unknown };

export interface CatalogEntry {
  id: string;
  display_name: string;
  url?: string;
  description: string;
  installed: boolean;
  size_on_disk: number;
  size_approx: number;
  context_window: number;
}

export interface AIStatus {
  engine_state: EngineStateValue;
  model_id?: string;
  model_installed?: boolean;
  model_size_bytes?: number;
  provider_has_api_key: boolean;
  config: AIConfig;
  index_stats?: { total_files?: number; last_update?: string | null } | null;
  catalog: CatalogEntry[];
}

export interface ModelOption {
  id: string;
  label: string;
}

export interface IndexResult {
  files_indexed: number;
  files_updated?: number;
  files_removed?: number;
  errors?: number;
  duration_ms?: number;
}

export interface SearchResult {
  path: string;
  filename: string;
  extension?: string;
  size_bytes: number;
  modified_at?: string;
  mime_type?: string;
  is_image: boolean;
  is_document: boolean;
  exif_datetime?: string | null;
}

export interface AssistantResponse {
  message: string;
  requires_confirmation?: boolean;
  pending_action_id?: string | null;
  search_results?: SearchResult[] | null;
  affected_files?: string[] | null;
  file_count?: number | null;
  tokens?: number | null;
  duration_ms?: number | null;
}

export interface ChatEntry {
  id: number;
  role: string;
  content: string;
  created_at: string;
  source_channel?: string;
  search_results?: SearchResult[] | null;
  affected_files?: string[] | null;
  file_count?: number | null;
  tokens?: number | null;
  duration_ms?: number | null;
}

export interface ThreadState {
  thread_id?: string;
  entries: ChatEntry[];
}

export interface ActionResult {
  success?: boolean;
  action_id?: string;
  message: string;
  files_affected?: number;
}

export interface ConfigBackup {
  version?: number;
  created_at: string;
  google_email: string;
  settings?: [string, string][];
  rules: unknown[];
  jbods: unknown[];
  cloud_accounts: unknown[];
}

export interface TranslationMeta {
  auto_generated: boolean;
  generated_at?: string;
  model_used?: string;
  source_language?: string;
  key_count?: number;
  completion_rate?: number | null;
  chunks_total?: number;
  chunks_successful?: number;
}

export interface LanguageStatus {
  code: string;
  name?: string;
  native_name?: string;
  available: boolean;
  embedded: boolean;
  downloaded: boolean;
  is_default?: boolean;
  meta?: TranslationMeta | null;
  incomplete: boolean;
  missing_keys: string[];
}

export interface TranslationResult {
  lang_code?: string;
  success: boolean;
  warnings: string[];
  output_path?: string | null;
}

export interface TranslationProgress {
  lang_code?: string;
  current: number;
  total: number;
  chunk_name: string;
}

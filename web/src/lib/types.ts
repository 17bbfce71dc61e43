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

export interface SyncTarget {
  id: string;
  remote_name: string;
  remote_path: string;
  protocol: string;
  display_name: string;
  jbod_id?: string | null;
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

export interface JbodMember {
  remote_name: string;
  provider: string;
  display_name: string;
  fill_order: number;
  used_bytes: number;
  total_bytes: number;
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

// Small decisions of the dashboard and the cluster view.
import type { TextKey } from "./errors";
import type { AppStatus, CloudAccountInfo, JbodInfo, SyncFailure, TelegramBotStatus, TransferEntry } from "./types";

export type StatusLine = "loading" | "offline" | "paused" | "syncing" | "waiting" | "failed" | "all_synced";

/** One count the status line names: its text key and the number. */
export interface StatusCount {
  key: "dashboard.count_active" | "dashboard.count_waiting" | "dashboard.count_failed";
  count: number;
}

export interface StatusSummary {
  line: StatusLine;
  /** what is active, waiting or failed; empty when nothing is */
  counts: StatusCount[];
}

/**
 * "Everything is synchronised" only when nothing runs, waits or failed and the engine is not
 * paused; otherwise the line says which, with the counts.
 */
export function statusSummary(s: AppStatus | null): StatusSummary {
  if (!s) return { line: "loading", counts: [] };
  const counts: StatusCount[] = [];
  if (s.active_tasks > 0) counts.push({ key: "dashboard.count_active", count: s.active_tasks });
  if (s.queued_tasks > 0) counts.push({ key: "dashboard.count_waiting", count: s.queued_tasks });
  if (s.recent_errors > 0) counts.push({ key: "dashboard.count_failed", count: s.recent_errors });
  let line: StatusLine = "all_synced";
  if (!s.online) line = "offline";
  else if (s.paused) line = "paused";
  else if (s.active_tasks > 0) line = "syncing";
  else if (s.queued_tasks > 0) line = "waiting";
  else if (s.recent_errors > 0) line = "failed";
  return { line, counts };
}

export type TransferMark = "completed" | "failed" | "retrying" | "running";

export function transferMark(status: string): TransferMark {
  return status === "completed" || status === "failed" || status === "retrying" ? status : "running";
}

/** The rows of "Recent activity" besides the failures shown first. */
export const RECENT_ROWS = 10;

/**
 * "Recent activity": every failure the error count counts first, however many runs came since,
 * then the newest history rows; a failed row of a path already shown as such a failure is left out.
 */
export function recentActivity(history: TransferEntry[], failures: SyncFailure[]): { failures: SyncFailure[]; history: TransferEntry[] } {
  const failing = new Set(failures.map((f) => f.local_path));
  const rest = history.filter((h) => !(transferMark(h.status) === "failed" && failing.has(h.local_path)));
  return { failures, history: rest.slice(0, RECENT_ROWS) };
}

/** Where a failure was going: the account, with its pool when it belongs to one. */
export function failureTarget(f: SyncFailure): string {
  if (!f.pool_name || f.pool_name === f.target_name) return f.target_name;
  return `${f.target_name} (${f.pool_name})`;
}

export interface Provider {
  id: string;
  name: string;
  color: string;
  how: "drive" | "direct" | "form";
}

export const PROVIDERS: Provider[] = [
  { id: "drive", name: "Google Drive", color: "#4285F4", how: "drive" },
  { id: "onedrive", name: "OneDrive", color: "#0078D4", how: "direct" },
  { id: "dropbox", name: "Dropbox", color: "#0061FF", how: "direct" },
  { id: "s3", name: "Amazon S3", color: "#FF9900", how: "form" },
  { id: "ftp", name: "FTP", color: "#6B7280", how: "form" },
  { id: "smb", name: "SMB / NAS", color: "#059669", how: "form" },
];

/**
 * The providers this rclone can make, in the order given: each id is the rclone backend it
 * creates. None while rclone's list of backends is not known.
 */
export function offeredProviders<P extends { id: string }>(providers: readonly P[], backends: string[] | null): P[] {
  if (!backends) return [];
  return providers.filter((p) => backends.includes(p.id));
}

export function providerInfo(id: string): { name: string; color: string } {
  const p = PROVIDERS.find((x) => x.id === id);
  return p ? { name: p.name, color: p.color } : { name: id, color: "#6B7280" };
}

/** An account whose server told its space: it answered, and with a total. */
export function spaceKnown(a: CloudAccountInfo): boolean {
  return a.connected && !a.space_unsupported;
}

/**
 * The space of the accounts that told theirs; `known` false when none did (the total is then
 * unknown, not 0), `unknown` how many answered without telling it.
 */
export function totalSpace(accounts: CloudAccountInfo[]) {
  const told = accounts.filter(spaceKnown);
  const used = told.reduce((a, x) => a + (x.used_bytes || 0), 0);
  const total = told.reduce((a, x) => a + (x.total_bytes || 0), 0);
  const unknown = accounts.filter((a) => a.space_unsupported).length;
  return { used, total, free: total - used, ratio: total > 0 ? used / total : 0, known: told.length > 0, unknown };
}

export function usageRatio(used: number, total: number): number {
  return total > 0 ? Math.min(1, used / total) : 0;
}

export function poolMembers(accounts: CloudAccountInfo[], jbod: JbodInfo): CloudAccountInfo[] {
  return accounts.filter((a) => a.jbod_id === jbod.id);
}

export function unassigned(accounts: CloudAccountInfo[]): CloudAccountInfo[] {
  return accounts.filter((a) => !a.jbod_id);
}

/** The form fields of a provider; only fields the user filled in are sent. */
export interface FormField {
  name: string;
  secret?: boolean;
  placeholder?: string;
}

export function formFields(provider: string): FormField[] {
  if (provider === "s3") {
    return [
      { name: "provider", placeholder: "AWS" },
      { name: "access_key_id" },
      { name: "secret_access_key", secret: true },
      { name: "endpoint" },
    ];
  }
  const fields: FormField[] = [
    { name: "host", placeholder: "e.g. 192.168.1.100" },
    { name: "user" },
    { name: "pass", secret: true },
  ];
  if (provider === "ftp") fields.push({ name: "port", placeholder: "21" });
  return fields;
}

export function formConfig(values: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(values)) if (v !== "") out[k] = v;
  return out;
}

/** An abandoned browser sign-in for Google Drive ends without an error line. */
export function isAbandonedSignIn(text: string): boolean {
  return text.includes("cancel") || text.includes("timeout") || text.includes("Tiempo");
}

/** What the Telegram bot does, in the page's words. */
export function botStatusText(s: TelegramBotStatus): TextKey {
  switch (s.state) {
    case "running": return { key: "inbox.bot_running", params: { username: s.username ?? "?" } };
    case "starting": return { key: "inbox.bot_starting" };
    case "connecting": return { key: "inbox.bot_connecting", params: { reason: s.error ?? "" } };
    case "refused": return { key: "inbox.bot_refused" };
    default: return { key: "inbox.bot_stopped" };
  }
}

// Small decisions of the dashboard and the cluster view.
import type { TextKey } from "./errors";
import type {
  AppStatus, CloudAccountEntry, CloudAccountInfo, JbodInfo, SyncFailure, TelegramBotStatus, TransferEntry,
} from "./types";

export type StatusLine = "loading" | "offline" | "paused" | "syncing" | "waiting" | "failed" | "all_synced" | "nothing_to_sync";

/** One count the status line names: its text key and the number. */
export interface StatusCount {
  key: "dashboard.count_active" | "dashboard.count_waiting" | "dashboard.count_failed";
  count: number;
}

export interface StatusSummary {
  line: StatusLine;
  /** what is active, waiting or failed; empty when nothing is */
  counts: StatusCount[];
  /** with "nothing_to_sync": the text keys of what synchronising waits for */
  waitsFor: string[];
}

/**
 * What synchronising needs besides the engine: an account and a rule switched on. Each part is
 * null until it is known and "unknown" when it could not be read (then it is not claimed).
 */
export interface SyncSetup {
  accounts: number | "unknown" | null;
  rules: { enabled: boolean }[] | "unknown" | null;
}

export function setupWaitsFor(setup: SyncSetup): string[] | null {
  if (setup.accounts === null || setup.rules === null) return null;
  const waits: string[] = [];
  if (setup.accounts === 0) waits.push("dashboard.needs_account");
  if (setup.rules !== "unknown") {
    if (setup.rules.length === 0) waits.push("dashboard.needs_rule");
    else if (!setup.rules.some((r) => r.enabled)) waits.push("dashboard.needs_enabled_rule");
  }
  return waits;
}

/**
 * "Everything is synchronised" only when nothing runs, waits or failed, the engine is not
 * paused, and there is an account and a rule switched on; otherwise the line says which, with the
 * counts, or what synchronising waits for.
 */
export function statusSummary(s: AppStatus | null, setup: SyncSetup = { accounts: "unknown", rules: "unknown" }): StatusSummary {
  if (!s) return { line: "loading", counts: [], waitsFor: [] };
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
  let waitsFor: string[] = [];
  if (line === "all_synced") {
    const waits = setupWaitsFor(setup);
    if (waits === null) line = "loading";
    else if (waits.length > 0) [line, waitsFor] = ["nothing_to_sync", waits];
  }
  return { line, counts, waitsFor };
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

/** An account of the list; `asking` while its server has not answered yet (no figures shown). */
export interface ListedAccount extends CloudAccountInfo {
  asking: boolean;
}

/**
 * The configuration's accounts with the figures known so far. Switch and pool come from the
 * listing (the newer word); an account whose figures have not come yet is `asking`.
 */
export function listedAccounts(entries: CloudAccountEntry[], figures: ReadonlyMap<string, CloudAccountInfo>): ListedAccount[] {
  return entries.map((e) => {
    const f = figures.get(e.remote_name);
    if (!f) return { ...e, used_bytes: 0, total_bytes: 0, connected: false, space_unsupported: false, asking: true };
    return { ...f, remote_name: e.remote_name, provider: e.provider, enabled: e.enabled, jbod_id: e.jbod_id, asking: false };
  });
}

/** How many accounts' figures are asked at the same time: a silent one holds only its own place. */
export const FIGURES_AT_ONCE = 4;

/** Asks each name in turn, at most `limit` at once, handing on every answer (or failure) as it comes. */
export async function askEach<T>(
  names: readonly string[], ask: (name: string) => Promise<T>,
  onAnswer: (name: string, answer: { value: T } | { error: unknown }) => void, limit = FIGURES_AT_ONCE,
): Promise<void> {
  let next = 0;
  const lane = async () => {
    while (next < names.length) {
      const name = names[next++];
      try {
        onAnswer(name, { value: await ask(name) });
      } catch (error) {
        onAnswer(name, { error });
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, names.length) }, lane));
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

export function poolMembers<A extends CloudAccountInfo>(accounts: A[], jbod: JbodInfo): A[] {
  return accounts.filter((a) => a.jbod_id === jbod.id);
}

export function unassigned<A extends CloudAccountInfo>(accounts: A[]): A[] {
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

/** The program's refusal of a bot token that is not of a token's form: nothing was stored. */
export function isMalformedTokenRefusal(text: string): boolean {
  return text.includes("Token de Telegram no válido");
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

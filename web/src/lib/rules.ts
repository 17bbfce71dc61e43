// The rule editor's model: a new rule, pool destinations, field parsing and the save check.
import { randomUuid } from "./ids";
import { outOfRange, type NumberRange, type RangeProblem } from "./numbers";
import type { JbodInfo, MemberServer, SyncRule, SyncTarget } from "./types";

export const SYNC_MODES = ["realtime", "interval", "scheduled", "manual"] as const;
export const STRATEGIES = ["sync", "copy", "move", "bisync"] as const;
export const CONFLICT_STRATEGIES = ["keep_local", "keep_newest", "keep_both", "ask_user"] as const;
export const DEFAULT_INTERVAL = 15;

export function newRule(): SyncRule {
  return {
    id: "",
    name: "",
    source_path: "",
    targets: [],
    sync_mode: "realtime",
    interval_minutes: DEFAULT_INTERVAL,
    cron_expression: "",
    strategy: "sync",
    filter_preset: "default",
    custom_excludes: [],
    encryption_enabled: false,
    enabled: true,
    conflict_strategy: "keep_local",
  };
}

/** Deep enough copy that editing never touches the listed rule. */
export function copyRule(rule: SyncRule): SyncRule {
  return JSON.parse(JSON.stringify(rule)) as SyncRule;
}

/**
 * The cloud folder a new pool destination proposes: "/" and the source folder's name, so that
 * two rules on one pool do not both write into its root; "/" while there is no folder name.
 */
export function proposedRemotePath(sourcePath: string): string {
  const names: string[] = [];
  for (const name of sourcePath.split(/[\\/]+/)) {
    if (name === "..") names.pop();
    else if (name !== "" && name !== ".") names.push(name);
  }
  const last = names[names.length - 1];
  return last && !/^[A-Za-z]:$/.test(last) ? "/" + last : "/";
}

export function jbodTarget(jbod: JbodInfo, newId: () => string = randomUuid, sourcePath = ""): SyncTarget {
  return {
    id: newId(),
    remote_name: jbod.name,
    remote_path: proposedRemotePath(sourcePath),
    protocol: "jbod",
    display_name: jbod.name,
    jbod_id: jbod.id,
  };
}

/** The words that name each kind of server a member's files may end on. */
const SERVER_KINDS: Record<MemberServer["type"], string> = { sftp: "SFTP", ftp: "FTP" };

export interface MemberPlace {
  remote: string;
  /** Where the pool's cloud folder lies on that member, as the program names it to rclone. */
  place: string;
  /** For a member on a server: where on it that path starts. */
  note: { key: string; params: Record<string, string> } | null;
}

/**
 * The place each member of a pool uses for the pool's cloud folder, in fill order: the member's
 * name, a colon and the folder, which the program hands to rclone as it stands. On the SFTP or FTP
 * server a member finally names (itself, or through aliases) a path that starts with "/" (an empty
 * one puts files at "/" too) starts at the server's root folder, not at the account's home; one
 * without it starts at the home; an alias whose own root is not empty fixes where it starts.
 */
export function memberPlaces(jbod: JbodInfo, remotePath: string): MemberPlace[] {
  const path = remotePath.replace(/\\/g, "/");
  const shown = path === "" ? "/" : path;
  return [...jbod.members].sort((a, b) => a.fill_order - b.fill_order).map((m) => {
    const server = m.server;
    const fromRoot = server?.start === "root" || (server?.start === "cloud_folder" && shown.startsWith("/"));
    return {
      remote: m.remote_name,
      place: `${m.remote_name}:${shown}`,
      note: server
        ? { key: fromRoot ? "rules.member_from_root" : "rules.member_from_home", params: { kind: SERVER_KINDS[server.type], member: server.remote } }
        : null,
    };
  });
}

export function isJbodSelected(rule: SyncRule, jbodId: string): boolean {
  return rule.targets.some((t) => t.jbod_id === jbodId);
}

export function setJbodSelected(
  rule: SyncRule, jbod: JbodInfo, selected: boolean, newId: () => string = randomUuid,
): SyncRule {
  const others = rule.targets.filter((t) => t.jbod_id !== jbod.id);
  return { ...rule, targets: selected ? [...others, jbodTarget(jbod, newId, rule.source_path)] : others };
}

/**
 * A new source folder for a rule being made: each pool target that still
 * holds the proposal for the old folder follows to the new one's; a path the
 * user typed stays.
 */
export function setProposedSource(rule: SyncRule, sourcePath: string): SyncRule {
  const before = proposedRemotePath(rule.source_path);
  const after = proposedRemotePath(sourcePath);
  return {
    ...rule,
    source_path: sourcePath,
    targets: rule.targets.map((t) => (t.jbod_id && t.remote_path === before ? { ...t, remote_path: after } : t)),
  };
}

export function setJbodPath(rule: SyncRule, jbodId: string, remotePath: string): SyncRule {
  return { ...rule, targets: rule.targets.map((t) => (t.jbod_id === jbodId ? { ...t, remote_path: remotePath } : t)) };
}

/** The minutes an interval rule's timer takes (it counts 0 as 1), named by the field's label. */
export const INTERVAL_RANGES = {
  interval_minutes: { min: 1, max: 4294967295, labelKey: "rules.interval_minutes" },
} as const satisfies Record<string, NumberRange>;

/** The minutes the field shows, and an interval rule is saved with: a rule with none shows 15. */
export function minutesShown(rule: SyncRule): number {
  return rule.interval_minutes ?? DEFAULT_INTERVAL;
}

/** An interval rule's minutes when they are not a whole number in range (a field left empty too). */
export function intervalProblems(rule: SyncRule): RangeProblem<"interval_minutes">[] {
  if (rule.sync_mode !== "interval") return [];
  return outOfRange({ interval_minutes: minutesShown(rule) }, INTERVAL_RANGES);
}

export function canSave(rule: SyncRule): boolean {
  return rule.name.trim() !== "" && rule.source_path.trim() !== "";
}

/**
 * The rule as it is sent: a rule that has no id yet gets a fresh one, and an interval rule the
 * minutes its field shows (the program's timer would take its own default for none).
 */
export function ruleToSave(rule: SyncRule, newId: () => string = randomUuid): SyncRule {
  const minutes = rule.sync_mode === "interval" ? { interval_minutes: minutesShown(rule) } : {};
  return { ...rule, ...minutes, id: rule.id || newId() };
}

export interface ModeLabel {
  key?: string;
  params?: Record<string, string>;
  raw?: string;
}

const BLANKS = "[ \\t\\n\\v\\f\\r]";
const trimBlanks = (s: string) => s.replace(new RegExp(`^${BLANKS}+|${BLANKS}+$`, "g"), "");

/**
 * When a daily rule runs, "HH:MM" in this computer's time, read as the program's timer reads
 * `cron_expression`: none given is midnight; "H:M" (one optional "+" per number) or the cron form
 * "M H * * *"; null when the timer cannot read it (such a rule never runs by itself).
 */
export function dailyTime(cron: string | null | undefined): string | null {
  const text = trimBlanks(cron ?? "");
  if (text === "") return "00:00";
  const number = (part: string, plus: boolean) => {
    const digits = plus && part.startsWith("+") ? part.slice(1) : part;
    return /^[0-9]+$/.test(digits) ? Number(digits) : null;
  };
  const at = (hour: number | null, minute: number | null) =>
    hour === null || minute === null || hour > 23 || minute > 59
      ? null : `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
  const parts = text.split(":");
  if (parts.length === 2) return at(number(parts[0], true), number(parts[1], true));
  const fields = text.split(new RegExp(`${BLANKS}+`));
  if (fields.length === 5 && fields[2] === "*" && fields[3] === "*" && fields[4] === "*") {
    return at(number(fields[1], false), number(fields[0], false));
  }
  return null;
}

function dailyLabel(rule: SyncRule): ModeLabel {
  const time = dailyTime(rule.cron_expression);
  return time ? { key: "rules.mode_daily_at", params: { time } }
    : { key: "rules.mode_daily_unreadable", params: { expression: rule.cron_expression ?? "" } };
}

export function modeLabel(rule: SyncRule): ModeLabel {
  switch (rule.sync_mode) {
    case "realtime": return { key: "rules.mode_realtime" };
    case "interval": return { key: "rules.mode_interval", params: { minutes: String(rule.interval_minutes ?? "") } };
    case "scheduled": return dailyLabel(rule);
    case "manual": return { key: "rules.mode_manual" };
    default: return { raw: rule.sync_mode };
  }
}

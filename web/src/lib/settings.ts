// Decisions of the settings view: the account link and its backups, the form fields and the
// factory-reset guard.
import type { Client } from "./client";
import { errorText } from "./bridge";
import { linkErrorKey, parseSessionConflict, type SessionConflict } from "./errors";
import { outOfRange, type NumberRange, type RangeProblem } from "./numbers";
import type { AppSettings, ConfigBackup, QuilmStatus } from "./types";

export const SETTINGS_SAVED_MS = 2000;

/** The reset button wakes only for exactly this word: case counts and nothing is trimmed. */
export const RESET_WORD = "RESET";
export function resetAllowed(typed: string): boolean {
  return typed === RESET_WORD;
}

export const BANDWIDTH_CHOICES: { value: number; label?: string; key?: string }[] = [
  { value: 0, key: "settings.bandwidth_unlimited" },
  { value: 512, label: "512 KB/s" },
  { value: 1024, label: "1 MB/s" },
  { value: 5120, label: "5 MB/s" },
  { value: 10240, label: "10 MB/s" },
];

/** The numbers the program takes (it refuses any other with the same range in its words). */
export const SETTING_RANGES = {
  max_workers: { min: 1, max: 16, labelKey: "settings.max_workers" },
  debounce_ms: { min: 500, max: 30000, labelKey: "settings.debounce_ms" },
  bandwidth_limit_kbps: { min: 0, max: 4294967295, labelKey: "settings.bandwidth_limit" },
} as const satisfies Record<string, NumberRange>;
export type RangedSetting = keyof typeof SETTING_RANGES;
export type SettingProblem = RangeProblem<RangedSetting>;

/** The form's numbers that are not whole numbers within their range, in the form's order. */
export function rangeProblems(form: Pick<AppSettings, RangedSetting>): SettingProblem[] {
  return outOfRange(form, SETTING_RANGES);
}

/** The program's refusal "Ajuste fuera de rango: KEY = VALUE (permitido: de MIN a MAX)", read back. */
export function rangeRefusal(text: string): SettingProblem | null {
  const m = /Ajuste fuera de rango: (\w+) = \S+ \(permitido: de (\d+) a (\d+)\)/.exec(text);
  if (!m || !(m[1] in SETTING_RANGES)) return null;
  const field = m[1] as RangedSetting;
  return { field, labelKey: SETTING_RANGES[field].labelKey, min: Number(m[2]), max: Number(m[3]) };
}

/**
 * The program's refusal to put its start with the session where a file stands that is not its own
 * entry ("Ajustes no guardados: el inicio con la sesión no puede activarse: PATH no es la entrada de
 * este programa (…): se deja como está"): that file's path, read back. Nothing was stored.
 */
export function autostartRefusal(text: string): { path: string } | null {
  const m = /Ajustes no guardados: el inicio con la sesión no puede activarse: (.+) no es la entrada de este programa \(/.exec(text);
  return m ? { path: m[1] } : null;
}

export const NOTIFICATION_LEVELS: [level: string, key: string][] = [
  ["silent", "settings.notif_silent"],
  ["errors_only", "settings.notif_errors"],
  ["all", "settings.notif_all"],
];

/** Absent means on: installations from before the switch back up. */
export function backupEnabled(form: Partial<AppSettings>): boolean {
  return form.config_backup_enabled ?? true;
}

export interface LinkView {
  stateKey: string;
  stateParams?: Record<string, string>;
  buttonKey: string;
  descriptionKey: string;
  linked: boolean;
}

export function linkView(s: QuilmStatus | null): LinkView {
  const linked = !!s?.linked;
  const reauth = !linked && !!s?.reauth_required;
  return {
    stateKey: linked ? "quilm.linked" : reauth ? "quilm.reauth_required" : "quilm.not_linked",
    stateParams: linked ? { email: s?.email ?? "" } : undefined,
    buttonKey: linked || s?.reauth_required ? "quilm.relink" : "quilm.link_google",
    descriptionKey: s?.reauth_required ? "quilm.reauth_description" : "quilm.description",
    linked,
  };
}

type LinkClient = Pick<Client, "quilmStatus" | "quilmAuthorize" | "quilmAuthorizeForce" | "readConfigBackup">;

export interface LinkFailure {
  alertKey: string;
  /** the link status read again while reporting, when that worked */
  status: QuilmStatus | null;
}

/** A failed link or backup call: a link that now needs renewing says so, anything else by its code. */
export async function reportLinkFailure(c: Pick<Client, "quilmStatus">, text: string): Promise<LinkFailure> {
  try {
    const status = await c.quilmStatus();
    return { alertKey: status?.reauth_required ? "quilm.reauth_required_message" : linkErrorKey(text), status };
  } catch {
    return { alertKey: linkErrorKey(text), status: null };
  }
}

export type LinkOutcome =
  | { kind: "done"; status: QuilmStatus; backup: ConfigBackup | null }
  | { kind: "conflict"; conflict: SessionConflict }
  | { kind: "failed"; failure: LinkFailure };

/** Links (or relinks) the account; once linked, the backup in that account is read for a restore offer. */
export async function linkAccount(c: LinkClient, deviceId: string): Promise<LinkOutcome> {
  try {
    await c.quilmAuthorize(deviceId);
  } catch (e) {
    const text = errorText(e);
    const conflict = parseSessionConflict(text);
    if (conflict) return { kind: "conflict", conflict };
    return { kind: "failed", failure: await reportLinkFailure(c, text) };
  }
  try {
    const status = await c.quilmStatus();
    const backup = status.linked ? await c.readConfigBackup() : null;
    return { kind: "done", status, backup: backup ?? null };
  } catch (e) {
    return { kind: "failed", failure: await reportLinkFailure(c, errorText(e)) };
  }
}

export type ForceOutcome = { kind: "done"; status: QuilmStatus } | { kind: "failed"; failure: LinkFailure };

export async function forceLink(c: LinkClient, deviceId: string): Promise<ForceOutcome> {
  try {
    await c.quilmAuthorizeForce(deviceId);
    return { kind: "done", status: await c.quilmStatus() };
  } catch (e) {
    return { kind: "failed", failure: await reportLinkFailure(c, errorText(e)) };
  }
}

export interface BackupSummary {
  email: string;
  createdAt: string;
  rules: number;
  jbods: number;
  accounts: number;
}

export function backupSummary(b: ConfigBackup): BackupSummary {
  const n = (v: unknown) => (Array.isArray(v) ? v.length : 0);
  return { email: b.google_email ?? "", createdAt: b.created_at ?? "", rules: n(b.rules), jbods: n(b.jbods), accounts: n(b.cloud_accounts) };
}

/** A backup's creation time in the local form, or as written when it does not read as a time. */
export function localTime(text: string): string {
  const d = new Date(text);
  return text && !Number.isNaN(d.getTime()) ? d.toLocaleString() : text;
}

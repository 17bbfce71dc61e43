// Start-up decisions about the first-run wizard.
import type { Client } from "./client";

export const WIZARD_STEPS = ["welcome", "rclone", "link", "cloud", "folder", "done"] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];

export const WIZARD_PROVIDERS = [
  { id: "drive", name: "Google Drive" },
  { id: "onedrive", name: "OneDrive" },
  { id: "dropbox", name: "Dropbox" },
  { id: "mega", name: "MEGA" },
  { id: "pcloud", name: "pCloud" },
] as const;

/** Anyone with a rule never sees the wizard; otherwise it shows until it was once completed. */
export async function shouldShowWizard(c: Pick<Client, "getSyncRules" | "getSettings">): Promise<boolean> {
  let rules: unknown[];
  try {
    rules = await c.getSyncRules();
  } catch {
    return false;
  }
  if (Array.isArray(rules) && rules.length > 0) return false;
  try {
    const s = await c.getSettings();
    return !s.wizard_completed;
  } catch {
    return true;
  }
}

/** Where "skip" on the link step leads: past the cloud step once Google Drive was added. */
export function afterLinkSkip(driveAdded: boolean): WizardStep {
  return driveAdded ? "folder" : "cloud";
}

export type LinkFailure =
  | { kind: "conflict"; email: string; device: string; last_seen: string }
  | { kind: "conflict_unparsed" }
  | { kind: "other"; text: string };

export const UNPARSED_CONFLICT_TEXT = "La cuenta ya está en uso en otro dispositivo.";

export function classifyLinkFailure(
  text: string, parse: (t: string) => { email: string; device: string; last_seen: string } | null,
): LinkFailure {
  const c = parse(text);
  if (c) return { kind: "conflict", ...c };
  if (text.includes("SESSION_EXISTS")) return { kind: "conflict_unparsed" };
  return { kind: "other", text };
}

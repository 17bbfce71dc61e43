import { updateErrorText, type TextKey } from "./errors";
import type { DesktopUpdateState } from "./types";

/** Identifies a reported release; a state lacking phase or version has none. */
export function versionKey(s: DesktopUpdateState | null | undefined): string | null {
  if (!s || !s.latest_phase || !s.latest_version) return null;
  return `${s.latest_phase}:${s.latest_version}`;
}

/** The popup opens only for a release that the previous state had not reported already. */
export function shouldOpenPopup(prev: DesktopUpdateState | null, next: DesktopUpdateState): boolean {
  return next.update_available === true && versionKey(next) !== versionKey(prev);
}

export function latestLabel(s: DesktopUpdateState | null): string {
  return (s?.latest_label || s?.latest_version || "") as string;
}

/** Why the last check of the release manifest failed; none when it answered. */
export function checkFailure(s: DesktopUpdateState | null | undefined): TextKey | null {
  return s?.last_error ? updateErrorText(s.last_error, "check") : null;
}

export interface ButtonMode {
  busy: boolean;
  action: "none" | "install" | "check";
  tooltipKey: string;
  tooltipParams?: Record<string, string>;
  /** the last check failed: the tooltip names why (its text key) */
  failure?: TextKey;
}

export function updateButton(s: DesktopUpdateState | null, checking: boolean, installing: boolean): ButtonMode {
  if (checking) return { busy: true, action: "none", tooltipKey: "updates.checking" };
  if (installing) return { busy: true, action: "none", tooltipKey: "updates.installing" };
  if (s?.update_available) {
    const label = latestLabel(s);
    return label
      ? { busy: false, action: "install", tooltipKey: "updates.available_tooltip_with_version", tooltipParams: { version: label } }
      : { busy: false, action: "install", tooltipKey: "updates.available_tooltip" };
  }
  const failure = checkFailure(s);
  if (failure) return { busy: false, action: "check", tooltipKey: "updates.check_failed_tooltip", failure };
  return { busy: false, action: "check", tooltipKey: "updates.check_tooltip" };
}

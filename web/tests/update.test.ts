import { describe, expect, it } from "vitest";
import type { DesktopUpdateState } from "../src/lib/types";
import { checkFailure, shouldOpenPopup, updateButton, versionKey } from "../src/lib/update";

const state = (o: Partial<DesktopUpdateState>): DesktopUpdateState => ({ update_available: false, ...o });

describe("update popup", () => {
  it("keys a release by phase and version", () => {
    expect(versionKey(state({ latest_phase: "beta", latest_version: "1.2.0" }))).toBe("beta:1.2.0");
    expect(versionKey(state({ latest_version: "1.2.0" }))).toBeNull();
    expect(versionKey(state({ latest_phase: "beta", latest_version: "" }))).toBeNull();
    expect(versionKey(null)).toBeNull();
  });

  const v12 = state({ update_available: true, latest_phase: "stable", latest_version: "1.2.0" });
  it.each<[string, DesktopUpdateState | null, DesktopUpdateState, boolean]>([
    ["a new version", state({}), v12, true],
    ["the version reported before", v12, v12, false],
    ["a newer version after one already reported", v12, { ...v12, latest_version: "1.3.0" }, true],
    ["the same version in another phase", v12, { ...v12, latest_phase: "beta" }, true],
    ["no update", state({}), state({ latest_phase: "stable", latest_version: "1.2.0" }), false],
    ["a failed start-up read (no previous state)", null, v12, true],
  ])("%s", (_, prev, next, open) => expect(shouldOpenPopup(prev, next)).toBe(open));
});

describe("update button", () => {
  it("does nothing while busy", () => {
    expect(updateButton(state({ update_available: true }), true, false)).toMatchObject({ busy: true, action: "none", tooltipKey: "updates.checking" });
    expect(updateButton(null, false, true)).toMatchObject({ busy: true, action: "none", tooltipKey: "updates.installing" });
  });
  it("installs an available update and names its version", () => {
    expect(updateButton(state({ update_available: true, latest_label: "1.2 Beta", latest_version: "1.2.0" }), false, false))
      .toEqual({ busy: false, action: "install", tooltipKey: "updates.available_tooltip_with_version", tooltipParams: { version: "1.2 Beta" } });
    expect(updateButton(state({ update_available: true }), false, false)).toMatchObject({ action: "install", tooltipKey: "updates.available_tooltip" });
  });
  it("checks otherwise", () => {
    expect(updateButton(null, false, false)).toMatchObject({ action: "check", tooltipKey: "updates.check_tooltip" });
  });
  it("says that the last check failed, and why, instead of offering a plain check", () => {
    const failed = state({ last_error: "UPDATE_MANIFEST_UNREACHABLE: Connection" });
    expect(updateButton(failed, false, false)).toEqual({
      busy: false, action: "check", tooltipKey: "updates.check_failed_tooltip", failure: { key: "updates.errors.unreachable" },
    });
    // A release found by an earlier check is still offered.
    expect(updateButton({ ...failed, update_available: true }, false, false)).toMatchObject({ action: "install" });
  });
});

describe("a failed check", () => {
  it.each<[string, string | null, object | null]>([
    ["no error: the manifest answered", null, null],
    ["unreachable", "UPDATE_MANIFEST_UNREACHABLE: Connection", { key: "updates.errors.unreachable" }],
    ["a damaged manifest", "UPDATE_MANIFEST_INVALID: parse error", { key: "updates.errors.invalid_manifest" }],
    ["an incomplete manifest", "UPDATE_MANIFEST_INCOMPLETE", { key: "updates.errors.incomplete_manifest" }],
    ["a status the server answered", "UPDATE_MANIFEST_HTTP_404",
      { key: "updates.errors.check_failed", params: { message: "UPDATE_MANIFEST_HTTP_404" } }],
  ])("%s", (_, error, failure) => expect(checkFailure(state({ last_error: error }))).toEqual(failure));
});

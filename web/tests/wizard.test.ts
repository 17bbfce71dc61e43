import { describe, expect, it } from "vitest";
import { parseSessionConflict } from "../src/lib/errors";
import { afterLinkSkip, classifyLinkFailure, shouldShowWizard, UNPARSED_CONFLICT_TEXT } from "../src/lib/wizard";
import type { AppSettings, SyncRule } from "../src/lib/types";

const fail = (text: string) => () => Promise.reject(text);
const ok = <T,>(v: T) => () => Promise.resolve(v);
const settings = (wizard_completed: boolean) => ({ wizard_completed } as AppSettings);

describe("wizard decision at start", () => {
  it.each<[string, () => Promise<SyncRule[]>, () => Promise<AppSettings>, boolean]>([
    ["no rules, never completed", ok([]), ok(settings(false)), true],
    ["no rules, completed before", ok([]), ok(settings(true)), false],
    ["no rules, settings unreadable", ok([]), fail("DB lock: x"), true],
    ["a rule exists, never completed", ok([{} as SyncRule]), ok(settings(false)), false],
    ["rules unreadable", fail("DB lock: x"), ok(settings(false)), false],
  ])("%s", async (_, getSyncRules, getSettings, show) => {
    expect(await shouldShowWizard({ getSyncRules, getSettings })).toBe(show);
  });

  it("does not ask the settings when a rule exists", async () => {
    let asked = false;
    await shouldShowWizard({ getSyncRules: ok([{} as SyncRule]), getSettings: () => { asked = true; return Promise.resolve(settings(false)); } });
    expect(asked).toBe(false);
  });
});

describe("wizard link step", () => {
  it("skips past the cloud step once Google Drive was added", () => {
    expect(afterLinkSkip(false)).toBe("cloud");
    expect(afterLinkSkip(true)).toBe("folder");
  });

  it("tells a conflict, an unreadable conflict and other failures apart", () => {
    const json = JSON.stringify({ error: "SESSION_EXISTS", email: "e@x", device: "pc", last_seen: "t" });
    expect(classifyLinkFailure(json, parseSessionConflict)).toEqual({ kind: "conflict", email: "e@x", device: "pc", last_seen: "t" });
    expect(classifyLinkFailure("SESSION_EXISTS for e@x", parseSessionConflict)).toEqual({ kind: "conflict_unparsed" });
    expect(classifyLinkFailure("QUILM_NOT_LINKED", parseSessionConflict)).toEqual({ kind: "other", text: "QUILM_NOT_LINKED" });
    expect(UNPARSED_CONFLICT_TEXT).toBe("La cuenta ya está en uso en otro dispositivo.");
  });
});

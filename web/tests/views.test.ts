import { describe, expect, it } from "vitest";
import type { AppStatus, CloudAccountInfo, SyncFailure, TelegramBotStatus, TransferEntry } from "../src/lib/types";
import {
  askEach, botStatusText, failureTarget, formConfig, formFields, isAbandonedSignIn, listedAccounts, offeredProviders,
  poolMembers, PROVIDERS, providerInfo, recentActivity, RECENT_ROWS, statusSummary, totalSpace, transferMark, unassigned,
  type SyncSetup,
} from "../src/lib/views";
import { WIZARD_PROVIDERS } from "../src/lib/wizard";

const status = (o: Partial<AppStatus>): AppStatus => ({
  all_synced: true, active_tasks: 0, queued_tasks: 0, recent_errors: 0, paused: false, online: true, ...o,
});

describe("dashboard status line", () => {
  const active = (count: number) => ({ key: "dashboard.count_active", count });
  const waiting = (count: number) => ({ key: "dashboard.count_waiting", count });
  const failed = (count: number) => ({ key: "dashboard.count_failed", count });
  it.each<[string, AppStatus | null, string, object[]]>([
    ["before the first status", null, "loading", []],
    ["offline even when paused", status({ online: false, paused: true, active_tasks: 3 }), "offline", [active(3)]],
    ["paused even while tasks run", status({ paused: true, active_tasks: 2 }), "paused", [active(2)]],
    ["paused with nothing to do", status({ paused: true }), "paused", []],
    ["tasks running beside waiting and failed ones", status({ active_tasks: 1, queued_tasks: 2, recent_errors: 3 }), "syncing",
      [active(1), waiting(2), failed(3)]],
    ["only queued tasks (a remote down)", status({ queued_tasks: 4, all_synced: false }), "waiting", [waiting(4)]],
    ["only a failed row", status({ recent_errors: 1 }), "failed", [failed(1)]],
    ["nothing active, waiting or failed", status({}), "all_synced", []],
  ])("%s", (_, s, line, counts) => expect(statusSummary(s)).toEqual({ line, counts, waitsFor: [] }));

  const on = { enabled: true };
  const off = { enabled: false };
  it.each<[string, SyncSetup, string, string[]]>([
    ["no account and no rule", { accounts: 0, rules: [] }, "nothing_to_sync", ["dashboard.needs_account", "dashboard.needs_rule"]],
    ["an account but no rule", { accounts: 1, rules: [] }, "nothing_to_sync", ["dashboard.needs_rule"]],
    ["a rule but no account", { accounts: 0, rules: [on] }, "nothing_to_sync", ["dashboard.needs_account"]],
    ["every rule switched off", { accounts: 2, rules: [off, off] }, "nothing_to_sync", ["dashboard.needs_enabled_rule"]],
    ["one rule on among others off", { accounts: 1, rules: [off, on] }, "all_synced", []],
    ["the accounts not known yet", { accounts: null, rules: [on] }, "loading", []],
    ["the accounts not readable", { accounts: "unknown", rules: [] }, "nothing_to_sync", ["dashboard.needs_rule"]],
    ["neither readable", { accounts: "unknown", rules: "unknown" }, "all_synced", []],
  ])("with nothing to do: %s", (_, setup, line, waitsFor) => {
    expect(statusSummary(status({}), setup)).toEqual({ line, counts: [], waitsFor });
  });

  it("says what runs, waits or failed whatever the setup lacks", () => {
    const none: SyncSetup = { accounts: 0, rules: [] };
    expect(statusSummary(status({ queued_tasks: 1 }), none).line).toBe("waiting");
    expect(statusSummary(status({ recent_errors: 2 }), none).line).toBe("failed");
    expect(statusSummary(status({ paused: true }), none).line).toBe("paused");
  });
  it.each([["completed", "completed"], ["failed", "failed"], ["retrying", "retrying"], ["in_progress", "running"], ["", "running"]])(
    "status %j shows as %s", (s, mark) => expect(transferMark(s)).toBe(mark));
});

const account = (remote_name: string, jbod_id: string | null, used = 0, total = 0): CloudAccountInfo => ({
  remote_name, provider: "drive", display_name: remote_name, used_bytes: used, total_bytes: total,
  connected: true, enabled: true, jbod_id,
});

describe("cluster view", () => {
  it("offers only the providers the installed rclone has, none before it said", () => {
    const debian = ["alias", "drive", "dropbox", "ftp", "local", "onedrive", "pcloud", "s3", "smb", "webdav"];
    expect(offeredProviders(PROVIDERS, debian).map((p) => p.id)).toEqual(["drive", "onedrive", "dropbox", "s3", "ftp", "smb"]);
    expect(offeredProviders(WIZARD_PROVIDERS, debian).map((p) => p.id)).toEqual(["drive", "onedrive", "dropbox", "pcloud"]);
    expect(offeredProviders(PROVIDERS, ["ftp"]).map((p) => p.id)).toEqual(["ftp"]);
    expect(offeredProviders(PROVIDERS, null)).toEqual([]);
  });

  it("names known providers and shows unknown ones raw in grey", () => {
    expect(providerInfo("dropbox")).toEqual({ name: "Dropbox", color: "#0061FF" });
    expect(providerInfo("webdav")).toEqual({ name: "webdav", color: "#6B7280" });
  });

  it("adds up the space of the accounts that told it, and says when none did", () => {
    const a = account("a", "j", 10, 100), b = account("b", null, 30, 100);
    // Answered without a total (a WebDAV server without quotas), or its provider cannot say.
    const told = { ...account("dav", null), space_unsupported: true };
    const cannot = { ...account("mem", null), connected: false, space_unsupported: true };
    const down = { ...account("ftp", null), connected: false };
    expect(totalSpace([a, b])).toEqual({ used: 40, total: 200, free: 160, ratio: 0.2, known: true, unknown: 0 });
    expect(totalSpace([a, told, cannot, down])).toEqual({ used: 10, total: 100, free: 90, ratio: 0.1, known: true, unknown: 2 });
    expect(totalSpace([told])).toMatchObject({ known: false, unknown: 1, total: 0 });
    expect(totalSpace([down])).toMatchObject({ known: false, unknown: 0 });
    expect(totalSpace([]).ratio).toBe(0);
  });

  it("groups accounts by pool id, keeping their order", () => {
    const list = [account("a", "jbod_1"), account("b", null), account("c", "jbod_2"), account("d", "jbod_1")];
    const j = { id: "jbod_1", name: "P", members: [], total_bytes: 0, used_bytes: 0 };
    expect(poolMembers(list, j).map((a) => a.remote_name)).toEqual(["a", "d"]);
    expect(unassigned(list).map((a) => a.remote_name)).toEqual(["b"]);
  });

  it("lists every configured account at once and fills in the figures that came", () => {
    const entry = (remote_name: string, jbod_id: string | null, enabled = true) =>
      ({ remote_name, provider: "webdav", display_name: remote_name, enabled, jbod_id });
    // The figures were asked before the switch and the pool changed: the listing is the newer word.
    const figures = new Map([["a", { ...account("a", null, 5, 50), display_name: "ana@example.com", enabled: true }]]);
    const listed = listedAccounts([entry("a", "jbod_1", false), entry("silent", "jbod_1")], figures);
    expect(listed.map((a) => [a.remote_name, a.asking])).toEqual([["a", false], ["silent", true]]);
    expect(listed[0]).toMatchObject({ display_name: "ana@example.com", used_bytes: 5, total_bytes: 50, enabled: false, jbod_id: "jbod_1" });
    expect(listed[1]).toMatchObject({ connected: false, used_bytes: 0, total_bytes: 0, jbod_id: "jbod_1" });
    expect(totalSpace(poolMembers(listed, { id: "jbod_1", name: "P", members: [], total_bytes: 0, used_bytes: 0 })).total).toBe(50);
  });

  it("asks at most four accounts at once and hands on each answer as it comes", async () => {
    const waiting = new Map<string, (v: string) => void>();
    let running = 0;
    let most = 0;
    const answers: string[] = [];
    const ask = (name: string) => new Promise<string>((resolve, reject) => {
      most = Math.max(most, ++running);
      const settle = (v: string) => { running--; if (name === "bad") reject(new Error("x")); else resolve(v); };
      waiting.set(name, settle);
    });
    const names = ["silent", "a", "b", "bad", "c", "d"];
    const done = askEach(names, ask, (n, r) => answers.push("value" in r ? `${n}=${r.value}` : `${n}!`));
    await Promise.resolve();
    expect([...waiting.keys()]).toEqual(["silent", "a", "b", "bad"]);
    for (const n of ["a", "b", "bad"]) waiting.get(n)!("ok");
    await new Promise((r) => setTimeout(r, 0));
    for (const n of ["c", "d"]) waiting.get(n)!("ok");
    await new Promise((r) => setTimeout(r, 0));
    // The silent one has not answered: every other account's answer is already in.
    expect(answers).toEqual(["a=ok", "b=ok", "bad!", "c=ok", "d=ok"]);
    waiting.get("silent")!("late");
    await done;
    expect(answers.at(-1)).toBe("silent=late");
    expect(most).toBe(4);
  });

  it("asks s3 for keys and ftp also for a port", () => {
    expect(formFields("s3").map((f) => f.name)).toEqual(["provider", "access_key_id", "secret_access_key", "endpoint"]);
    expect(formFields("ftp").map((f) => f.name)).toEqual(["host", "user", "pass", "port"]);
    expect(formFields("smb").map((f) => f.name)).toEqual(["host", "user", "pass"]);
    expect(formFields("s3").find((f) => f.name === "secret_access_key")?.secret).toBe(true);
  });

  it("sends only the fields that were filled in", () => {
    expect(formConfig({ provider: "", access_key_id: "AK", endpoint: "" })).toEqual({ access_key_id: "AK" });
  });

  it.each([["user cancelled", true], ["timeout waiting", true], ["Tiempo de espera agotado", true], ["invalid_grant", false]])(
    "Drive sign-in failure %j abandoned: %s", (t, abandoned) => expect(isAbandonedSignIn(t)).toBe(abandoned));
});

const failure = (local_path: string, over: Partial<SyncFailure> = {}): SyncFailure => ({
  filename: local_path.split("/").pop() ?? "", local_path, rule_id: "r", rule_name: "Fotos", target_name: "dav",
  pool_name: null, target_path: "/x", reason: "no", failed_at: "2026-01-01 10:00:00", failures: 1, ...over,
});
const entry = (local_path: string, status: string): TransferEntry => ({
  filename: local_path.split("/").pop() ?? "", local_path, target_name: "dav", status, timestamp: "2026-01-01 10:00:00",
  size_bytes: 4096, error_message: status === "failed" ? "no" : null,
});

describe("recent activity", () => {
  it("keeps every counted failure in view however many runs came after it", () => {
    const runs = Array.from({ length: 30 }, (_, i) => entry("/h/Fotos", i === 25 ? "failed" : "completed"));
    const failed = [failure("/h/Docs/a.txt"), failure("/h/Fotos")];
    const shown = recentActivity(runs, failed);
    expect(shown.failures).toEqual(failed);
    expect(shown.history).toHaveLength(RECENT_ROWS);
    // The failed run of a path shown as a failure is not shown twice.
    expect(recentActivity([entry("/h/Fotos", "failed"), entry("/h/Docs", "failed")], [failure("/h/Fotos")]).history
      .map((h) => h.local_path)).toEqual(["/h/Docs"]);
    // A failure sent since is no longer counted: its history row is shown again.
    expect(recentActivity([entry("/h/Fotos", "failed")], []).history).toHaveLength(1);
  });

  it.each<[string, Partial<SyncFailure>, string]>([
    ["a plain account", {}, "dav"],
    ["a member of a pool", { target_name: "m1", pool_name: "JBOD 1" }, "m1 (JBOD 1)"],
    ["a pool no member took it for", { target_name: "JBOD 2", pool_name: "JBOD 2" }, "JBOD 2"],
  ])("names where it was going: %s", (_, over, text) => expect(failureTarget(failure("/a", over))).toBe(text));
});

describe("telegram bot line", () => {
  it.each<[TelegramBotStatus, string, Record<string, string> | undefined]>([
    [{ state: "running", username: "viraz_bot", error: null }, "inbox.bot_running", { username: "viraz_bot" }],
    [{ state: "starting", username: null, error: null }, "inbox.bot_starting", undefined],
    [{ state: "connecting", username: null, error: "getMe: Connection refused" }, "inbox.bot_connecting", { reason: "getMe: Connection refused" }],
    [{ state: "refused", username: null, error: "getMe: Unauthorized" }, "inbox.bot_refused", undefined],
    [{ state: "stopped", username: null, error: null }, "inbox.bot_stopped", undefined],
  ])("%j", (s, key, params) => expect(botStatusText(s)).toEqual(params ? { key, params } : { key }));
});

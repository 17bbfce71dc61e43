import { describe, expect, it } from "vitest";
import type { AppStatus, CloudAccountInfo } from "../src/lib/types";
import {
  formConfig, formFields, isAbandonedSignIn, offeredProviders, poolMembers, PROVIDERS, providerInfo, statusSummary,
  totalSpace, transferMark, unassigned,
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
  ])("%s", (_, s, line, counts) => expect(statusSummary(s)).toEqual({ line, counts }));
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

  it("adds up the space of all accounts", () => {
    expect(totalSpace([account("a", "j", 10, 100), account("b", null, 30, 100)])).toEqual({ used: 40, total: 200, free: 160, ratio: 0.2 });
    expect(totalSpace([]).ratio).toBe(0);
  });

  it("groups accounts by pool id, keeping their order", () => {
    const list = [account("a", "jbod_1"), account("b", null), account("c", "jbod_2"), account("d", "jbod_1")];
    const j = { id: "jbod_1", name: "P", members: [], total_bytes: 0, used_bytes: 0 };
    expect(poolMembers(list, j).map((a) => a.remote_name)).toEqual(["a", "d"]);
    expect(unassigned(list).map((a) => a.remote_name)).toEqual(["b"]);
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

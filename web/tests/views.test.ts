import { describe, expect, it } from "vitest";
import type { AppStatus, CloudAccountInfo } from "../src/lib/types";
import {
  formConfig, formFields, isAbandonedSignIn, poolMembers, providerInfo, statusLine, totalSpace, transferMark, unassigned,
} from "../src/lib/views";

const status = (o: Partial<AppStatus>): AppStatus => ({
  all_synced: true, active_tasks: 0, queued_tasks: 0, recent_errors: 0, paused: false, online: true, ...o,
});

describe("dashboard status line", () => {
  it.each<[string, AppStatus | null, string]>([
    ["before the first status", null, "loading"],
    ["offline even when paused", status({ online: false, paused: true, active_tasks: 3 }), "offline"],
    ["paused even while tasks run", status({ paused: true, active_tasks: 2 }), "paused"],
    ["tasks running", status({ active_tasks: 1 }), "syncing"],
    ["only queued tasks", status({ queued_tasks: 4 }), "all_synced"],
  ])("%s", (_, s, line) => expect(statusLine(s)).toBe(line));

  it.each([["completed", "completed"], ["failed", "failed"], ["retrying", "retrying"], ["in_progress", "running"], ["", "running"]])(
    "status %j shows as %s", (s, mark) => expect(transferMark(s)).toBe(mark));
});

const account = (remote_name: string, jbod_id: string | null, used = 0, total = 0): CloudAccountInfo => ({
  remote_name, provider: "drive", display_name: remote_name, used_bytes: used, total_bytes: total,
  connected: true, enabled: true, jbod_id,
});

describe("cluster view", () => {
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

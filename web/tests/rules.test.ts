import { describe, expect, it } from "vitest";
import {
  canSave, copyRule, dailyTime, intervalProblems, isJbodSelected, memberPlaces, minutesShown, modeLabel, newRule,
  proposedRemotePath, ruleToSave, setJbodPath, setJbodSelected, setProposedSource,
} from "../src/lib/rules";
import type { JbodInfo, JbodMember, MemberServer, SyncRule } from "../src/lib/types";

const pool = (id: string, name: string): JbodInfo => ({ id, name, members: [], total_bytes: 0, used_bytes: 0 });
const counter = () => { let n = 0; return () => `id-${++n}`; };

describe("new rule", () => {
  it("starts with the editor's defaults", () => {
    expect(newRule()).toEqual({
      id: "", name: "", source_path: "", targets: [], sync_mode: "realtime", interval_minutes: 15,
      cron_expression: "", strategy: "sync", filter_preset: "default", custom_excludes: [],
      encryption_enabled: false, enabled: true, conflict_strategy: "keep_local",
    });
  });
  it("is a fresh object each time", () => {
    const a = newRule();
    a.targets.push({} as never);
    expect(newRule().targets).toEqual([]);
  });
});

describe("pool destinations", () => {
  const p1 = pool("jbod_1", "Main pool");
  const p2 = pool("jbod_2", "Photos");

  it("ticking a pool adds its target", () => {
    const r = setJbodSelected(newRule(), p1, true, counter());
    expect(r.targets).toEqual([
      { id: "id-1", remote_name: "Main pool", remote_path: "/", protocol: "jbod", display_name: "Main pool", jbod_id: "jbod_1" },
    ]);
    expect(isJbodSelected(r, "jbod_1")).toBe(true);
  });

  it("unticking leaves no target of that pool, and ticking again makes a new one at /", () => {
    const ids = counter();
    let r = setJbodSelected(newRule(), p1, true, ids);
    r = setJbodPath(r, "jbod_1", "/backup");
    r = setJbodSelected(r, p2, true, ids);
    r = setJbodSelected(r, p1, false, ids);
    expect(r.targets.map((t) => t.jbod_id)).toEqual(["jbod_2"]);
    r = setJbodSelected(r, p1, true, ids);
    const again = r.targets.find((t) => t.jbod_id === "jbod_1")!;
    expect(again.id).toBe("id-3");
    expect(again.remote_path).toBe("/");
  });

  it("unticking removes every target of that pool, also repeated ones from a stored rule", () => {
    const r = { ...newRule(), targets: [
      { id: "a", remote_name: "x", remote_path: "/", protocol: "jbod", display_name: "x", jbod_id: "jbod_1" },
      { id: "b", remote_name: "gdrive", remote_path: "/", protocol: "drive", display_name: "g", jbod_id: null },
      { id: "c", remote_name: "x", remote_path: "/2", protocol: "jbod", display_name: "x", jbod_id: "jbod_1" },
    ] };
    expect(setJbodSelected(r, p1, false).targets.map((t) => t.id)).toEqual(["b"]);
  });

  it("a pool ticked for a rule with a folder proposes the folder's name, not the pool's root", () => {
    const r = setJbodSelected({ ...newRule(), source_path: "/home/u/Docs" }, p1, true, counter());
    expect(r.targets[0].remote_path).toBe("/Docs");
    expect(setJbodPath(r, "jbod_1", "/").targets[0].remote_path).toBe("/");
  });

  it("a folder chosen after the pool moves the proposal along, and a typed path stays", () => {
    let r = setJbodSelected(setJbodSelected(newRule(), p1, true, counter()), p2, true, counter());
    r = setJbodPath(r, "jbod_2", "/fotos");
    r = setProposedSource(r, "/home/u/Docs");
    expect(r.source_path).toBe("/home/u/Docs");
    expect(r.targets.map((t) => t.remote_path)).toEqual(["/Docs", "/fotos"]);
    r = setProposedSource(r, "/home/u/Trabajo");
    expect(r.targets.map((t) => t.remote_path)).toEqual(["/Trabajo", "/fotos"]);
  });

  it.each([
    ["/home/u/Docs", "/Docs"],
    ["/home/u/Mis Fotos/", "/Mis Fotos"],
    ["C:\\Users\\u\\Trabajo", "/Trabajo"],
    ["/home/u/./Docs/.", "/Docs"],
    ["", "/"],
    ["/", "/"],
    ["C:\\", "/"],
    ["/home/u/..", "/home"],
  ])("source %j proposes %j", (source, path) => expect(proposedRemotePath(source)).toBe(path));

  it("editing the path touches only that pool's target", () => {
    let r = setJbodSelected(setJbodSelected(newRule(), p1, true, counter()), p2, true, counter());
    r = setJbodPath(r, "jbod_2", "/fotos");
    expect(r.targets.map((t) => t.remote_path)).toEqual(["/", "/fotos"]);
  });
});

describe("the place each member of a pool uses", () => {
  const member = (remote_name: string, provider: string, fill_order: number, server: MemberServer | null = null): JbodMember =>
    ({ remote_name, provider, display_name: remote_name, fill_order, used_bytes: 0, total_bytes: 0, server });
  const on = (type: MemberServer["type"], remote: string, start: MemberServer["start"]): MemberServer => ({ type, remote, start });
  // Listed out of fill order on purpose: the places follow the order the members are filled in.
  const mixed: JbodInfo = { ...pool("jbod_1", "Main"), members: [
    member("nas", "sftp", 1, on("sftp", "nas", "cloud_folder")), member("gdrive", "drive", 0),
    member("viejo", "ftp", 2, on("ftp", "viejo", "cloud_folder")), member("casa", "alias", 3),
    // Aliases of `nas:`, `nas:.` and `nas:/srv`, as the core follows them.
    member("a_nas", "alias", 4, on("sftp", "nas", "cloud_folder")), member("a_home", "alias", 5, on("sftp", "nas", "home")),
    member("a_srv", "alias", 6, on("sftp", "nas", "root")),
  ] };
  it.each<[string, string, string, "root" | "home"]>([
    ["a folder from the root", "/Fotos", "/Fotos", "root"],
    ["the pool's root", "/", "/", "root"],
    // The files of an empty cloud folder go to "/" and their name, as with "/".
    ["an empty folder", "", "/", "root"],
    ["a folder without the leading slash", "Fotos/2024", "Fotos/2024", "home"],
    ["backslashes, which the program reads as slashes", "\\Fotos\\2024", "/Fotos/2024", "root"],
  ])("%s", (_, path, shown, from) => {
    const note = (kind: string, m: string, f: "root" | "home" = from) => ({ key: `rules.member_from_${f}`, params: { kind, member: m } });
    expect(memberPlaces(mixed, path).map((p) => [p.remote, p.place, p.note])).toEqual([
      ["gdrive", `gdrive:${shown}`, null],
      ["nas", `nas:${shown}`, note("SFTP", "nas")],
      ["viejo", `viejo:${shown}`, note("FTP", "viejo")],
      ["casa", `casa:${shown}`, null],
      ["a_nas", `a_nas:${shown}`, note("SFTP", "nas")],
      ["a_home", `a_home:${shown}`, note("SFTP", "nas", "home")],
      ["a_srv", `a_srv:${shown}`, note("SFTP", "nas", "root")],
    ]);
  });

  it("a pool without members has no places", () => expect(memberPlaces(pool("jbod_2", "Empty"), "/Fotos")).toEqual([]));
});

describe("saving", () => {
  it.each([
    ["name and folder", "Docs", "/home/u/Docs", true],
    ["a name of blanks", "   ", "/home/u/Docs", false],
    ["a folder of blanks", "Docs", " \t", false],
    ["nothing", "", "", false],
  ])("%s", (_, name, source_path, ok) => expect(canSave({ ...newRule(), name, source_path })).toBe(ok));

  it("gives a rule without id a fresh one and keeps a stored id", () => {
    expect(ruleToSave({ ...newRule(), name: "a" }, () => "uuid-1").id).toBe("uuid-1");
    expect(ruleToSave({ ...newRule(), id: "r1" }, () => "uuid-1").id).toBe("r1");
  });

  it("edits a copy, never the listed rule", () => {
    const stored = setJbodSelected(newRule(), pool("j", "J"), true);
    const copy = copyRule(stored);
    copy.targets[0].remote_path = "/other";
    expect(stored.targets[0].remote_path).toBe("/");
  });
});

describe("fields", () => {
  // An interval rule's minutes are a whole number the timer takes; a cleared field (no number) is
  // refused like one out of range, never saved as some other number.
  it.each<[string, Partial<SyncRule>, boolean]>([
    ["30 minutes", { interval_minutes: 30 }, true],
    ["the edges", { interval_minutes: 1 }, true],
    ["the largest the program takes", { interval_minutes: 4294967295 }, true],
    ["none stored, shown as 15", { interval_minutes: null }, true],
    ["a cleared field", { interval_minutes: Number.NaN }, false],
    ["0", { interval_minutes: 0 }, false],
    ["a fraction", { interval_minutes: 7.5 }, false],
    ["a negative", { interval_minutes: -5 }, false],
    ["past 32 bits", { interval_minutes: 4294967296 }, false],
    ["a cleared field of a rule that is not an interval rule", { sync_mode: "realtime", interval_minutes: Number.NaN }, true],
  ])("minutes: %s taken: %s", (_, change, taken) => {
    const rule = { ...newRule(), sync_mode: "interval", ...change };
    expect(intervalProblems(rule)).toEqual(taken ? [] : [{ field: "interval_minutes", labelKey: "rules.interval_minutes", min: 1, max: 4294967295 }]);
  });

  it("sends an interval rule with the minutes its field shows", () => {
    const stored = { ...newRule(), id: "r1", sync_mode: "interval", interval_minutes: null };
    expect(minutesShown(stored)).toBe(15);
    expect(ruleToSave(stored).interval_minutes).toBe(15);
    expect(ruleToSave({ ...stored, interval_minutes: 45 }).interval_minutes).toBe(45);
    expect(ruleToSave({ ...stored, sync_mode: "realtime" }).interval_minutes).toBeNull();
  });

  it.each([
    ["realtime", { key: "rules.mode_realtime" }],
    ["interval", { key: "rules.mode_interval", params: { minutes: "20" } }],
    ["scheduled", { key: "rules.mode_daily_at", params: { time: "00:00" } }],
    ["manual", { key: "rules.mode_manual" }],
    ["hourly", { raw: "hourly" }],
  ])("mode %s", (sync_mode, label) => expect(modeLabel({ ...newRule(), sync_mode, interval_minutes: 20 })).toEqual(label));

  // As the program's daily timer reads the rule's time: an unreadable one never fires.
  it.each<[string | null | undefined, string | null]>([
    [undefined, "00:00"], [null, "00:00"], ["", "00:00"], [" \t ", "00:00"],
    ["7:05", "07:05"], [" 23:59 ", "23:59"], ["+8:+0", "08:00"], ["08:30", "08:30"],
    ["30 6 * * *", "06:30"], ["0 0 * * *", "00:00"], ["  15   22 * * *  ", "22:15"],
    ["24:00", null], ["12:60", null], ["8 : 30", null], ["-1:00", null], ["8:30:00", null],
    ["+30 6 * * *", null], ["30 6 * * 1", null], ["every day", null], ["8h", null], ["\u00a08:30", null],
  ])("daily time %j is %j", (cron, time) => expect(dailyTime(cron)).toBe(time));

  it("names a daily time the timer cannot read", () => {
    expect(modeLabel({ ...newRule(), sync_mode: "scheduled", cron_expression: "25:00" }))
      .toEqual({ key: "rules.mode_daily_unreadable", params: { expression: "25:00" } });
  });
});

import { describe, expect, it } from "vitest";
import { numberField } from "../src/lib/numbers";
import {
  autostartRefusal, backupEnabled, backupSummary, forceLink, linkAccount, linkView, rangeProblems, rangeRefusal, reportLinkFailure,
  resetAllowed,
} from "../src/lib/settings";
import type { ConfigBackup, QuilmStatus } from "../src/lib/types";

describe("factory reset guard", () => {
  it.each([
    ["RESET", true],
    ["reset", false],
    ["Reset", false],
    ["RESET ", false],
    [" RESET", false],
    ["RESETS", false],
    ["", false],
  ])("%j allows the reset: %s", (typed, allowed) => expect(resetAllowed(typed)).toBe(allowed));
});

describe("setting ranges", () => {
  const ok = { max_workers: 4, debounce_ms: 2000, bandwidth_limit_kbps: 0 };
  it.each<[string, Partial<typeof ok>, string[]]>([
    ["the defaults", {}, []],
    ["the edges", { max_workers: 16, debounce_ms: 500, bandwidth_limit_kbps: 4294967295 }, []],
    ["no worker", { max_workers: 0 }, ["max_workers"]],
    ["a fraction and a negative wait", { max_workers: 1.5, debounce_ms: -1 }, ["max_workers", "debounce_ms"]],
    ["a limit past 32 bits", { bandwidth_limit_kbps: 4294967296 }, ["bandwidth_limit_kbps"]],
    ["not a number", { debounce_ms: Number.NaN }, ["debounce_ms"]],
  ])("%s", (_, change, fields) => expect(rangeProblems({ ...ok, ...change }).map((p) => p.field)).toEqual(fields));

  it("reads the program's refusal, and nothing else", () => {
    expect(rangeRefusal("Ajuste fuera de rango: max_workers = -3 (permitido: de 1 a 16)"))
      .toEqual({ field: "max_workers", labelKey: "settings.max_workers", min: 1, max: 16 });
    expect(rangeRefusal("Ajuste fuera de rango: otro = 3 (permitido: de 1 a 2)")).toBeNull();
    expect(rangeRefusal("invalid args `settings` for command `save_settings`: invalid value: integer `-3`, expected u32")).toBeNull();
  });

  it("reads the program's refusal to replace a file at the autostart entry's place, and nothing else", () => {
    expect(autostartRefusal("Ajustes no guardados: el inicio con la sesión no puede activarse: /home/a b/.config/autostart/" +
      "veltrimak.desktop no es la entrada de este programa (no es un archivo normal): se deja como está"))
      .toEqual({ path: "/home/a b/.config/autostart/veltrimak.desktop" });
    // Another reason the entry cannot be written names no file of someone else's.
    expect(autostartRefusal("Ajustes no guardados: el inicio con la sesión no puede activarse: no se pudo abrir " +
      "/home/a/.config/autostart: Permission denied")).toBeNull();
    expect(autostartRefusal("Token de Telegram no válido")).toBeNull();
  });

  // An empty field is no number, never a number the user did not type.
  it.each<[string, number]>([
    ["", Number.NaN], ["  ", Number.NaN], ["abc", Number.NaN], ["12", 12], ["-3", -3], ["2.5", 2.5],
  ])("a field holding %j is %s", (text, n) => expect(numberField(text)).toBe(n));
});

const st = (o: Partial<QuilmStatus>): QuilmStatus => ({ linked: false, email: "", reauth_required: false, ...o });

describe("account link card", () => {
  it.each<[string, QuilmStatus | null, unknown]>([
    ["before the status arrives", null,
      { stateKey: "quilm.not_linked", stateParams: undefined, buttonKey: "quilm.link_google", descriptionKey: "quilm.description", linked: false }],
    ["linked", st({ linked: true, email: "ana@example.com" }),
      { stateKey: "quilm.linked", stateParams: { email: "ana@example.com" }, buttonKey: "quilm.relink", descriptionKey: "quilm.description", linked: true }],
    ["a refused refresh", st({ reauth_required: true }),
      { stateKey: "quilm.reauth_required", stateParams: undefined, buttonKey: "quilm.relink", descriptionKey: "quilm.reauth_description", linked: false }],
    ["linked while a relink is asked", st({ linked: true, email: "a@b", reauth_required: true }),
      { stateKey: "quilm.linked", stateParams: { email: "a@b" }, buttonKey: "quilm.relink", descriptionKey: "quilm.reauth_description", linked: true }],
  ])("%s", (_, s, view) => expect(linkView(s)).toEqual(view));

  it("shows the backup switch on when the setting is absent", () => {
    expect(backupEnabled({})).toBe(true);
    expect(backupEnabled({ config_backup_enabled: false })).toBe(false);
  });
});

const BACKUP: ConfigBackup = {
  version: 1, created_at: "2026-05-01T10:00:00+00:00", google_email: "ana@example.com", settings: [["language", "es"]],
  rules: [{ id: "r1" }, { id: "r2" }], jbods: [{ id: "jbod_1" }], cloud_accounts: [],
};

type Answers = Record<string, (() => unknown)[]>;
/** Answers each command with the next of its queued results; a string result rejects. */
function fakeClient(answers: Answers) {
  const calls: [string, unknown][] = [];
  const run = (cmd: string, arg?: unknown) => {
    calls.push([cmd, arg]);
    const next = answers[cmd]?.shift();
    if (!next) return Promise.reject(`no answer for ${cmd}`);
    try {
      return Promise.resolve(next());
    } catch (e) {
      return Promise.reject(e);
    }
  };
  return {
    calls,
    c: {
      quilmStatus: () => run("quilm_status") as Promise<QuilmStatus>,
      quilmAuthorize: (id: string) => run("quilm_authorize", id) as Promise<string>,
      quilmAuthorizeForce: (id: string) => run("quilm_authorize_force", id) as Promise<string>,
      readConfigBackup: () => run("read_config_backup") as Promise<ConfigBackup | null>,
    },
  };
}
const fail = (text: string) => () => { throw text; };

describe("linking from the settings", () => {
  it("links, reads the status and offers the backup found", async () => {
    const f = fakeClient({
      quilm_authorize: [() => "Cuenta vinculada correctamente"],
      quilm_status: [() => st({ linked: true, email: "ana@example.com" })],
      read_config_backup: [() => BACKUP],
    });
    expect(await linkAccount(f.c, "dev1")).toEqual({ kind: "done", status: st({ linked: true, email: "ana@example.com" }), backup: BACKUP });
    expect(f.calls).toEqual([["quilm_authorize", "dev1"], ["quilm_status", undefined], ["read_config_backup", undefined]]);
  });

  it("reads no backup when the account did not end up linked", async () => {
    const f = fakeClient({ quilm_authorize: [() => "ok"], quilm_status: [() => st({})] });
    expect(await linkAccount(f.c, "dev1")).toEqual({ kind: "done", status: st({}), backup: null });
    expect(f.calls.map((c) => c[0])).toEqual(["quilm_authorize", "quilm_status"]);
  });

  it("opens the conflict dialog for a session held elsewhere", async () => {
    const text = JSON.stringify({ error: "SESSION_EXISTS", email: "ana@example.com", device: "OFFICE-PC", last_seen: "ayer" });
    const f = fakeClient({ quilm_authorize: [fail(text)] });
    expect(await linkAccount(f.c, "dev1")).toEqual({
      kind: "conflict", conflict: { email: "ana@example.com", device: "OFFICE-PC", last_seen: "ayer" },
    });
    expect(f.calls.map((c) => c[0])).toEqual(["quilm_authorize"]);
  });

  it.each<[string, Answers, string]>([
    ["a failure that left the link needing renewal", { quilm_authorize: [fail("invalid_grant")], quilm_status: [() => st({ reauth_required: true })] },
      "quilm.reauth_required_message"],
    ["a failure carrying a link code", { quilm_authorize: [fail("QUILM_NOT_LINKED")], quilm_status: [() => st({})] }, "quilm.not_linked_message"],
    ["any other failure", { quilm_authorize: [fail("Tiempo de espera agotado")], quilm_status: [() => st({})] }, "quilm.generic_error"],
    ["a failure when even the status cannot be read", { quilm_authorize: [fail("QUILM_RELINK_REQUIRED")], quilm_status: [fail("DB lock: x")] },
      "quilm.reauth_required_message"],
    ["a failing backup read", {
      quilm_authorize: [() => "ok"], quilm_status: [() => st({ linked: true }), () => st({ reauth_required: true })],
      read_config_backup: [fail("QUILM_RELINK_REQUIRED")],
    }, "quilm.reauth_required_message"],
  ])("reports %s after asking the status again", async (_, answers, key) => {
    const f = fakeClient(answers);
    const r = await linkAccount(f.c, "dev1");
    expect(r.kind).toBe("failed");
    expect(r.kind === "failed" && r.failure.alertKey).toBe(key);
    expect(f.calls.filter((c) => c[0] === "quilm_status").length).toBeGreaterThanOrEqual(1);
  });

  it("forces the link with the same device id and reads the status", async () => {
    const f = fakeClient({ quilm_authorize_force: [() => "ok"], quilm_status: [() => st({ linked: true })] });
    expect(await forceLink(f.c, "dev1")).toEqual({ kind: "done", status: st({ linked: true }) });
    expect(f.calls).toEqual([["quilm_authorize_force", "dev1"], ["quilm_status", undefined]]);
  });

  it("hands back the status read while reporting a failure", async () => {
    const f = fakeClient({ quilm_status: [() => st({ reauth_required: true })] });
    expect(await reportLinkFailure(f.c, "x")).toEqual({ alertKey: "quilm.reauth_required_message", status: st({ reauth_required: true }) });
  });
});

describe("backup summary", () => {
  it("counts rules, pools and accounts", () => {
    expect(backupSummary(BACKUP)).toEqual({ email: "ana@example.com", createdAt: "2026-05-01T10:00:00+00:00", rules: 2, jbods: 1, accounts: 0 });
  });
});

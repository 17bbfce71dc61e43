// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, mount, newCore, settle } from "./dom";

const core = vi.hoisted(() => ({ handlers: {}, calls: [] }) as import("./dom").MockCore);
vi.mock("../src/lib/bridge", async (orig) => (await import("./dom")).mockedBridge(core, await orig()));

const { i18n, setupI18n } = await import("../src/i18n");
const { CloudClusterView } = await import("../src/views/CloudClusterView");

const GB = 1024 ** 3;
const account = (remote_name: string, provider: string, over: Record<string, unknown>) => ({
  remote_name, provider, display_name: remote_name, used_bytes: 0, total_bytes: 0,
  connected: false, enabled: true, jbod_id: null, space_unsupported: false, ...over,
});

let accounts: ReturnType<typeof account>[];

beforeAll(async () => {
  localStorage.setItem("veltrimak_language", "en");
  await setupI18n(async () => null, "en-US");
});

beforeEach(async () => {
  vi.useFakeTimers();
  Object.assign(core, newCore());
  accounts = [
    account("gd", "drive", { connected: true, used_bytes: 2 * GB, total_bytes: 15 * GB }),
    account("mem", "memory", { space_unsupported: true }),
    account("ftpdown", "ftp", {}),
  ];
  core.handlers = {
    list_cloud_accounts: () => accounts.map(({ remote_name, provider, display_name, enabled, jbod_id }) =>
      ({ remote_name, provider, display_name, enabled, jbod_id })),
    get_cloud_account: (a) => structuredClone(accounts.find((x) => x.remote_name === (a as { remoteName: string }).remoteName)),
    get_jbods: () => [],
    list_rclone_backends: () => ["drive", "ftp", "memory"],
  };
  await i18n.changeLanguage("en");
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
});

const view = async () => {
  const v = mount(CloudClusterView, {});
  await settle();
  return v;
};

describe("account lines", () => {
  it("tells an account whose provider cannot report its space from one that does not answer", async () => {
    const v = await view();
    const line = (name: string) => v.q(`.account[data-remote=${name}]`);
    const icon = (name: string) => line(name).querySelector(".provider-icon path")?.getAttribute("d");

    const mem = line("mem");
    expect(mem.querySelector("[data-offline]")).toBeNull();
    expect(mem.textContent).not.toContain("Does not answer");
    expect(mem.querySelector("[data-space-unknown]")?.textContent).toBe("Space unknown");
    expect(mem.textContent).not.toContain("0 GB / 0 GB");
    expect(icon("mem")).toBe(icon("gd"));

    const down = line("ftpdown");
    expect(down.querySelector("[data-offline]")?.textContent).toBe("Does not answer");
    expect(down.querySelector("[data-space-unknown]")).toBeNull();
    expect(down.textContent).not.toContain("0 GB / 0 GB");
    expect(icon("ftpdown")).not.toBe(icon("gd"));

    const gd = line("gd");
    expect(gd.querySelector("[data-offline]")).toBeNull();
    expect(gd.querySelector("[data-space-unknown]")).toBeNull();
    expect(gd.textContent).toContain("2.0 GB / 15.0 GB");
  });

  it("says it in the chosen language", async () => {
    await i18n.changeLanguage("es");
    const v = await view();
    expect(v.q(".account[data-remote=mem] [data-space-unknown]").textContent).toBe("Espacio desconocido");
    expect(v.q(".account[data-remote=ftpdown] [data-offline]").textContent).toBe("No responde");
  });

  it("shows the space of a server that answered without telling it as unknown, in the line and the total", async () => {
    // A WebDAV server without quotas: rclone's about answers "{}".
    accounts = [account("dav", "webdav", { connected: true, space_unsupported: true })];
    let v = await view();
    const dav = v.q(".account[data-remote=dav]");
    expect(dav.querySelector("[data-space-unknown]")?.textContent).toBe("Space unknown");
    expect(dav.querySelector("[data-offline]")).toBeNull();
    expect(v.text()).not.toContain("0 GB / 0 GB");
    expect(v.q("[data-total-unknown]").textContent).toBe("Space unknown");
    expect(v.text()).not.toContain("Free: 0 GB");

    // Beside an account that told its space, the total is that account's, and says what it leaves out.
    document.body.innerHTML = "";
    accounts.push(account("gd", "drive", { connected: true, used_bytes: 2 * GB, total_bytes: 15 * GB }));
    v = await view();
    expect(v.root.querySelector("[data-total-unknown]")).toBeNull();
    expect(v.root.querySelector(".space-figures")?.textContent).toContain("Total: 15.0 GB");
    expect(v.q("[data-total-partial]").textContent).toBe("Not counted: 1 account(s) whose space is unknown.");
  });
});

describe("listing", () => {
  const pool = { id: "jbod_1", name: "Pool", members: [], total_bytes: 0, used_bytes: 0 };

  it("lists every account at once and fills in each one's figures as it answers", async () => {
    accounts = [
      account("gd", "drive", { connected: true, used_bytes: 2 * GB, total_bytes: 15 * GB, jbod_id: "jbod_1" }),
      account("silent", "webdav", { jbod_id: "jbod_1" }),
    ];
    let answer: (v: unknown) => void = () => {};
    const asked = core.handlers.get_cloud_account;
    core.handlers.get_cloud_account = (a) =>
      (a as { remoteName: string }).remoteName === "silent" ? new Promise((r) => { answer = r; }) : asked(a);
    core.handlers.get_jbods = () => [pool];
    const v = await view();

    // The pool list asks no member for its space; the accounts' own answers fill it.
    expect(callsOf(core, "get_jbods").map((c) => c.args)).toEqual([{ space: false }]);
    expect(callsOf(core, "get_cluster_info")).toEqual([]);
    expect(v.text()).not.toContain("No cloud accounts connected");
    const silent = v.q(".account[data-remote=silent]");
    expect(silent.querySelector("[data-asking]")?.textContent?.trim()).toBe("Asking…");
    expect(silent.querySelector("[data-offline]")).toBeNull();
    expect(v.q(".account[data-remote=gd]").textContent).toContain("2.0 GB / 15.0 GB");
    expect(v.q("[data-jbod=jbod_1] .pool-head").textContent).toContain("2.0 GB / 15.0 GB");
    expect(v.q("[data-asking-count]").textContent).toBe("Still asking 1 account(s)…");

    // Bounded in the core: its answer, when it comes, says it does not answer.
    answer(account("silent", "webdav", { jbod_id: "jbod_1" }));
    await settle();
    expect(v.q(".account[data-remote=silent] [data-offline]").textContent).toBe("Does not answer");
    expect(v.has("[data-asking]")).toBe(false);
    expect(v.has("[data-asking-count]")).toBe(false);
  });

  it("shows the empty state only when no account is configured", async () => {
    accounts = [];
    const v = await view();
    expect(v.text()).toContain("No cloud accounts connected");
    expect(callsOf(core, "get_cloud_account")).toEqual([]);
  });

  it("asks an account still being asked nothing more on a reload, and drops the figures of one removed", async () => {
    accounts = [account("silent", "webdav", {}), account("gd", "drive", { connected: true, total_bytes: GB })];
    const asked = core.handlers.get_cloud_account;
    core.handlers.get_cloud_account = (a) =>
      (a as { remoteName: string }).remoteName === "silent" ? new Promise(() => {}) : asked(a);
    const v = await view();
    accounts = [accounts[0]];
    await v.click("[data-action=refresh]");
    expect(callsOf(core, "get_cloud_account").map((c) => (c.args as { remoteName: string }).remoteName)).toEqual(["silent", "gd"]);
    expect(v.has(".account[data-remote=gd]")).toBe(false);
    expect(v.q(".space-figures").textContent).toContain("Total: 0 GB");
  });
});

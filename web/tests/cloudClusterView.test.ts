// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, newCore, settle } from "./dom";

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
    get_cluster_info: () => structuredClone(accounts),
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

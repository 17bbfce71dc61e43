// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { mount, newCore, settle } from "./dom";

const core = vi.hoisted(() => ({ handlers: {}, calls: [] }) as import("./dom").MockCore);
vi.mock("../src/lib/bridge", async (orig) => (await import("./dom")).mockedBridge(core, await orig()));

const { i18n, setupI18n } = await import("../src/i18n");
const { SetupWizard } = await import("../src/components/SetupWizard");

let alerts: string[];
// The sign-ins that wait for a browser: each call's ending, for the test to call.
let pending: Record<string, { resolve: (v: unknown) => void; reject: (e: string) => void }>;
const waiting = (cmd: string) => () => new Promise((resolve, reject) => { pending[cmd] = { resolve, reject }; });

beforeAll(async () => {
  localStorage.setItem("veltrimak_language", "en");
  await setupI18n(async () => null, "en-US");
});

beforeEach(async () => {
  vi.useFakeTimers();
  Object.assign(core, newCore());
  alerts = [];
  pending = {};
  vi.stubGlobal("alert", (m: string) => alerts.push(m));
  core.handlers = {
    check_rclone: () => "rclone v1.60.1-DEV",
    list_rclone_backends: () => ["drive", "onedrive", "dropbox", "pcloud"],
    quilm_authorize: waiting("quilm_authorize"),
    quilm_status: () => ({ linked: true, email: "ana@example.com", reauth_required: false }),
    add_cloud_account: waiting("add_cloud_account"),
    authorize_google_drive: waiting("authorize_google_drive"),
    get_settings: () => ({ wizard_completed: false }),
    save_settings: () => null,
  };
  await i18n.changeLanguage("en");
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const wizard = async () => {
  const v = mount(SetupWizard, { onClose: () => {} });
  await settle();
  await v.click("[data-action=start]");
  await settle(800);
  return v;
};
const step = () => document.querySelector(".wizard")?.getAttribute("data-step");
const skip = () => document.querySelector<HTMLButtonElement>(".wizard [data-action=skip]")!;

describe("skipping a sign-in that waits for the browser", () => {
  it("leaves the link step while the Google sign-in waits; its later answer moves nothing", async () => {
    const v = await wizard();
    expect(step()).toBe("link");
    await v.click("[data-action=link]");
    expect(v.q<HTMLButtonElement>("[data-action=link]").disabled).toBe(true);
    expect(skip().disabled).toBe(false);
    await v.click("[data-action=skip]");
    expect(step()).toBe("cloud");
    pending.quilm_authorize.resolve("ok");
    await settle();
    expect(step()).toBe("cloud");
    expect(v.text()).not.toContain("Use this account as storage");
  });

  it("leaves the cloud step while an account's sign-in waits; its later failure is no alert", async () => {
    const v = await wizard();
    await v.click("[data-action=skip]");
    await v.click("[data-provider=onedrive]");
    expect(v.q<HTMLButtonElement>("[data-provider=dropbox]").disabled).toBe(true);
    expect(skip().disabled).toBe(false);
    await v.click("[data-action=skip]");
    expect(step()).toBe("folder");
    pending.add_cloud_account.reject("Tiempo de espera agotado (300s)");
    await settle(1000);
    expect(step()).toBe("folder");
    expect(alerts).toEqual([]);
  });

  it("an account added after the skip does not pull the wizard back", async () => {
    const v = await wizard();
    await v.click("[data-action=skip]");
    await v.click("[data-provider=onedrive]");
    await v.click("[data-action=skip]");
    await v.click("[data-action=continue]");
    expect(step()).toBe("done");
    pending.add_cloud_account.resolve(null);
    await settle(1000);
    expect(step()).toBe("done");
  });

  it("answers no to the storage question while its Drive sign-in waits", async () => {
    core.handlers.quilm_authorize = () => "ok";
    const v = await wizard();
    await v.click("[data-action=link]");
    await v.click("[data-action=use-as-storage]");
    expect(pending.authorize_google_drive).toBeDefined();
    await v.click("[data-action=quilm-only]");
    expect(step()).toBe("cloud");
    pending.authorize_google_drive.reject("Tiempo de espera agotado (120s). Inténtalo de nuevo.");
    await settle();
    expect(step()).toBe("cloud");
    expect(alerts).toEqual([]);
  });
});

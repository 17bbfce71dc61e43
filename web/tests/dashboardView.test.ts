// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, mount, newCore, settle } from "./dom";

const core = vi.hoisted(() => ({ handlers: {}, calls: [] }) as import("./dom").MockCore);
vi.mock("../src/lib/bridge", async (orig) => (await import("./dom")).mockedBridge(core, await orig()));

const { i18n, setupI18n } = await import("../src/i18n");
const { DashboardView, DASHBOARD_POLL_MS } = await import("../src/views/DashboardView");

const at = (minutesAgo: number) => new Date(Date.now() - minutesAgo * 60000).toISOString().slice(0, 19).replace("T", " ");
const failure = (local_path: string, over: Record<string, unknown> = {}) => ({
  filename: local_path.split("/").pop(), local_path, rule_id: "r", rule_name: "Informes", target_name: "dav",
  pool_name: "JBOD 2", target_path: "/Informes", reason: "Acceso denegado", failed_at: at(90), failures: 2, ...over,
});
let failures: ReturnType<typeof failure>[];
let history: Record<string, unknown>[];

beforeAll(async () => {
  localStorage.setItem("veltrimak_language", "en");
  await setupI18n(async () => null, "en-US");
  await i18n.changeLanguage("en");
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearTimeout", "clearInterval"] });
  Object.assign(core, newCore());
  failures = [failure("/h/Informes/informe.txt"),
    failure("/h/Escritorio/a.txt", { rule_name: "Escritorio", target_name: "JBOD 3", pool_name: "JBOD 3",
      reason: "JBOD 'jbod_3' no tiene miembros asignados", failures: 1, failed_at: at(0) })];
  // Twelve runs of another rule since, and the failed run itself.
  history = [...Array.from({ length: 12 }, (_, i) => ({ filename: "Fotos", local_path: "/h/Fotos", target_name: "local1",
    status: "completed", timestamp: at(i), size_bytes: 4096, error_message: null })),
  { filename: "informe.txt", local_path: "/h/Informes/informe.txt", target_name: "dav", status: "failed",
    timestamp: at(90), size_bytes: 9, error_message: "Acceso denegado" }];
  core.handlers = {
    get_app_status: () => ({ all_synced: true, active_tasks: 0, queued_tasks: 0, recent_errors: failures.length, paused: false, online: true }),
    get_transfer_history: () => structuredClone(history),
    get_sync_failures: () => structuredClone(failures),
  };
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("dashboard failures", () => {
  it("keeps the counted failures first in Recent activity and opens them from the counter", async () => {
    const v = mount(DashboardView, {});
    await settle();
    const rows = [...v.root.querySelectorAll(".activity-item")];
    expect(rows.slice(0, 2).map((r) => r.hasAttribute("data-failure"))).toEqual([true, true]);
    expect(rows.slice(0, 2).map((r) => r.querySelector(".filename")?.textContent)).toEqual(["informe.txt", "a.txt"]);
    expect(rows[0].querySelector("[data-reason]")?.textContent).toBe("Acceso denegado");
    expect(rows[0].querySelector(".target")?.textContent).toBe("dav (JBOD 2)");
    expect(rows).toHaveLength(12);  // the two failures and the ten newest runs
    expect(v.root.querySelectorAll(".activity-item.mark-failed")).toHaveLength(2);

    await v.click("[data-action=show-failures]");
    const cells = [...document.querySelectorAll("[data-failures] tbody tr")].map((tr) =>
      [...tr.querySelectorAll("td")].map((td) => td.textContent));
    expect(cells).toEqual([
      ["informe.txt/h/Informes/informe.txt", "Informes", "dav (JBOD 2)", "Acceso denegado · failed 2 times", "1h"],
      ["a.txt/h/Escritorio/a.txt", "Escritorio", "JBOD 3", "JBOD 'jbod_3' no tiene miembros asignados", "Just now"],
    ]);
    await v.click("[data-action=close-failures]");
    expect(document.querySelector("[data-failures]")).toBeNull();
  });

  it("asks for the failures only while the status counts some", async () => {
    failures = [];
    history.unshift(history.pop()!);
    const v = mount(DashboardView, {});
    await settle(DASHBOARD_POLL_MS);
    expect(callsOf(core, "get_sync_failures")).toHaveLength(0);
    expect(v.has("[data-action=show-failures]")).toBe(false);
    expect(v.root.querySelectorAll(".activity-item.mark-failed")).toHaveLength(1);  // the failed run, no longer counted: a row like any other
  });
});

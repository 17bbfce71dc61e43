// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, mount, newCore, settle } from "./dom";

const core = vi.hoisted(() => ({ handlers: {}, calls: [] }) as import("./dom").MockCore);
vi.mock("../src/lib/bridge", async (orig) => (await import("./dom")).mockedBridge(core, await orig()));

const { i18n, setupI18n } = await import("../src/i18n");
const { SettingsView } = await import("../src/views/SettingsView");

const SETTINGS = {
  max_workers: 4, debounce_ms: 2000, bandwidth_limit_kbps: 0, start_with_os: true, language: "en",
  notification_level: "errors_only", ai_require_confirmation: true, ai_enabled: false, wizard_completed: true,
  config_backup_enabled: true, telegram_bot_token: "123:abc", telegram_allowed_ids: [42],
};
const BACKUP = {
  version: 1, created_at: "2026-05-01T10:00:00+00:00", google_email: "ana@example.com", settings: [["language", "es"]],
  rules: [{ id: "r1" }, { id: "r2" }], jbods: [{ id: "jbod_1", name: "Main", members: [["local1", 0]] }], cloud_accounts: [],
};

let stored: typeof SETTINGS;
let link: { linked: boolean; email: string; reauth_required: boolean };
let alerts: string[];
let reloads: number;

beforeAll(async () => {
  localStorage.setItem("veltrimak_language", "en");
  await setupI18n(async () => null, "en-US");
});

beforeEach(async () => {
  vi.useFakeTimers();
  Object.assign(core, newCore());
  stored = structuredClone(SETTINGS);
  link = { linked: true, email: "ana@example.com", reauth_required: false };
  alerts = [];
  reloads = 0;
  vi.stubGlobal("alert", (m: string) => alerts.push(m));
  vi.stubGlobal("confirm", () => true);
  core.handlers = {
    get_settings: () => structuredClone(stored),
    save_settings: (a) => { stored = a.settings; },
    quilm_status: () => link,
    list_language_status: () => [],
    read_translation_file: () => null,
    read_config_backup: () => structuredClone(BACKUP),
    restore_config_backup: () => ({ settings_restored: 1, rules_restored: 2, jbods_restored: 1, accounts_metadata: [], errors: [] }),
    force_config_backup: () => true,
    hard_reset: () => null,
  };
  await i18n.changeLanguage("en");
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const view = async () => {
  const v = mount(SettingsView, { reload: () => { reloads++; } });
  await settle();
  return v;
};

describe("settings form", () => {
  it("sends the whole form with the edited fields and shows them again when reopened", async () => {
    let v = await view();
    await v.click("[data-section=general] .switch input");
    await v.type("input[name=max_workers]", "12");
    await v.type("input[name=debounce_ms]", "1500");
    await v.choose("select[name=bandwidth_limit_kbps]", "5120");
    await v.click("[data-level=all]");
    await v.click("[data-section=backup] .switch input");
    expect(callsOf(core, "save_settings")).toEqual([]);
    await v.click("[data-action=save-settings]");
    expect(callsOf(core, "save_settings").map((c) => c.args)).toEqual([{
      settings: {
        ...SETTINGS, start_with_os: false, max_workers: 12, debounce_ms: 1500, bandwidth_limit_kbps: 5120,
        notification_level: "all", config_backup_enabled: false,
      },
    }]);
    expect(v.text()).toContain("✓ Settings saved");
    await settle(2000);
    expect(v.text()).not.toContain("✓ Settings saved");
    v.unmount();

    v = await view();
    expect(v.q<HTMLInputElement>("input[name=max_workers]").value).toBe("12");
    expect(v.q<HTMLSelectElement>("select[name=bandwidth_limit_kbps]").value).toBe("5120");
    expect(v.q("[data-level=all]").className).toContain("active");
    expect(v.q<HTMLInputElement>("[data-section=general] .switch input").checked).toBe(false);
  });

  it("switches the language at once and stores it with the next save", async () => {
    const v = await view();
    await v.click("[data-action=language]");
    await v.click("[data-lang=de] [data-action=select]");
    expect(i18n.language).toBe("de");
    expect(localStorage.getItem("veltrimak_language")).toBe("de");
    expect(callsOf(core, "save_settings")).toEqual([]);
    await v.click("[data-action=save-settings]");
    expect(callsOf(core, "save_settings")[0].args.settings.language).toBe("de");
  });

  it("shows a failed save beside the save button until the next save", async () => {
    core.handlers.save_settings = () => { throw "Error guardando ajustes: database is locked"; };
    const v = await view();
    await v.type("input[name=max_workers]", "6");
    await v.click("[data-action=save-settings]");
    const line = () => v.q(".view-head .flash");
    expect(line().textContent).toBe("✗ Error guardando ajustes: database is locked");
    expect(line().className).toContain("flash-error");
    expect(v.text()).not.toContain("Settings saved");
    await settle(10000);
    expect(line().textContent).toBe("✗ Error guardando ajustes: database is locked");

    core.handlers.save_settings = (a) => { stored = a.settings; };
    await v.click("[data-action=save-settings]");
    expect(line().textContent).toBe("✓ Settings saved");
    expect(stored.max_workers).toBe(6);
  });

  it.each([
    ["max_workers", "0", "Simultaneous transfers: a whole number from 1 to 16."],
    ["max_workers", "17", "Simultaneous transfers: a whole number from 1 to 16."],
    ["max_workers", "-3", "Simultaneous transfers: a whole number from 1 to 16."],
    ["max_workers", "2.5", "Simultaneous transfers: a whole number from 1 to 16."],
    ["debounce_ms", "100", "Wait after a change (ms): a whole number from 500 to 30000."],
    ["debounce_ms", "30001", "Wait after a change (ms): a whole number from 500 to 30000."],
    // A cleared field is refused the same way, never saved as some other number.
    ["max_workers", "", "Simultaneous transfers: a whole number from 1 to 16."],
    ["debounce_ms", "", "Wait after a change (ms): a whole number from 500 to 30000."],
  ])("%s of %j is named with its range beside the field and nothing is sent", async (name, typed, said) => {
    const v = await view();
    await v.type(`input[name=${name}]`, typed);
    expect(v.q(`[data-invalid=${name}]`).textContent).toBe(said);
    expect(v.q(`input[name=${name}]`).getAttribute("aria-invalid")).toBe("true");
    await v.click("[data-action=save-settings]");
    expect(callsOf(core, "save_settings")).toEqual([]);
    expect(v.q(".view-head .flash").textContent).toBe("✗ " + said);
    // Mended, it saves.
    await v.type(`input[name=${name}]`, name === "max_workers" ? "16" : "30000");
    expect(v.has("[data-invalid]")).toBe(false);
    await v.click("[data-action=save-settings]");
    expect(callsOf(core, "save_settings")).toHaveLength(1);
  });

  it("reads the program's range refusal into the page's language", async () => {
    core.handlers.save_settings = () => { throw "Ajuste fuera de rango: bandwidth_limit_kbps = -1 (permitido: de 0 a 4294967295)"; };
    await i18n.changeLanguage("es");
    const v = await view();
    await v.click("[data-action=save-settings]");
    expect(v.q(".view-head .flash").textContent)
      .toBe("✗ Límite de ancho de banda: un número entero de 0 a 4294967295.");
  });

  it("says beside the workers and the bandwidth that they take effect at the next start", async () => {
    const v = await view();
    const notes = [...document.querySelectorAll("[data-restart-note]")].map((n) => n.closest("label")!.querySelector("input, select")!.getAttribute("name"));
    expect(notes).toEqual(["max_workers", "bandwidth_limit_kbps"]);
    expect(v.q("[data-restart-note]").textContent).toBe("Takes effect the next time Veltrimak starts.");
  });

  it("shows the start with the session as it is in place after a save", async () => {
    stored.start_with_os = false;
    // The entry could not be written: the program reads back what is in place.
    core.handlers.save_settings = (a) => { stored = { ...a.settings, start_with_os: false }; };
    const v = await view();
    const box = () => v.q<HTMLInputElement>("[data-section=general] .switch input");
    expect(box().checked).toBe(false);
    await v.click("[data-section=general] .switch input");
    expect(box().checked).toBe(true);
    await v.click("[data-action=save-settings]");
    expect(callsOf(core, "save_settings")[0].args.settings.start_with_os).toBe(true);
    expect(box().checked).toBe(false);
    expect(v.q(".view-head .flash").className).toContain("flash-warn");
    expect(v.q(".view-head .flash").textContent).toContain("starting with the session could not be switched");
  });

  // The program's words, as its save_settings answers them where another file stands.
  const refusal = "Ajustes no guardados: el inicio con la sesión no puede activarse: /home/ana/.config/autostart/" +
    "veltrimak.desktop no es la entrada de este programa (Exec: /usr/bin/otro-programa): se deja como está";
  it.each([
    ["en", "✗ Nothing was saved: /home/ana/.config/autostart/veltrimak.desktop is not Veltrimak's own start-with-session entry, " +
      "and Veltrimak does not replace it. Move that file away to have Veltrimak start when you sign in, or save with the switch off."],
    ["es", "✗ No se guardó nada: /home/ana/.config/autostart/veltrimak.desktop no es la entrada de inicio con la sesión de " +
      "Veltrimak, y Veltrimak no la sustituye. Aparta ese archivo para que Veltrimak se inicie al entrar en la sesión, o guarda " +
      "con el interruptor apagado."],
  ])("in %s, says in its own words that another file stands where the start with the session goes", async (lang, said) => {
    stored.start_with_os = false;
    core.handlers.save_settings = () => { throw refusal; };
    await i18n.changeLanguage(lang);
    try {
      const v = await view();
      await v.click("[data-section=general] .switch input");
      await v.click("[data-action=save-settings]");
      expect(v.q(".view-head .flash").textContent).toBe(said);
      // Nothing was stored: the form keeps the user's choice, and the line stays.
      expect(v.q<HTMLInputElement>("[data-section=general] .switch input").checked).toBe(true);
      await settle(5000);
      expect(v.q(".view-head .flash").textContent).toBe(said);
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it("shows loading until the settings arrive", async () => {
    core.handlers.get_settings = () => new Promise(() => {});
    const v = await view();
    expect(v.text()).toContain("Loading…");
  });
});

describe("factory reset", () => {
  it("wakes the reset button only for exactly RESET, then resets and reloads", async () => {
    const v = await view();
    await v.click("[data-action=open-reset]");
    const button = () => v.q<HTMLButtonElement>("[data-action=hard-reset]");
    for (const typed of ["reset", "RESET ", " RESET", ""]) {
      await v.type("input[name=reset_confirm]", typed);
      expect(button().disabled, typed).toBe(true);
    }
    await v.type("input[name=reset_confirm]", "RESET");
    expect(button().disabled).toBe(false);
    await v.click("[data-action=hard-reset]");
    expect(callsOf(core, "hard_reset")).toHaveLength(1);
    expect(reloads).toBe(1);
  });

  it("alerts a failure and lets the user try again", async () => {
    core.handlers.hard_reset = () => { throw "Error borrando la base de datos"; };
    const v = await view();
    await v.click("[data-action=open-reset]");
    await v.type("input[name=reset_confirm]", "RESET");
    await v.click("[data-action=hard-reset]");
    expect(alerts).toEqual(["The factory reset could not be completed."]);
    expect(reloads).toBe(0);
    expect(v.q<HTMLButtonElement>("[data-action=hard-reset]").disabled).toBe(false);
  });

  it("clears the typed word on cancel", async () => {
    const v = await view();
    await v.click("[data-action=open-reset]");
    await v.type("input[name=reset_confirm]", "RESET");
    v.buttonByText("Cancel").click();
    await settle();
    await v.click("[data-action=open-reset]");
    expect(v.q<HTMLInputElement>("input[name=reset_confirm]").value).toBe("");
  });
});

describe("configuration backup", () => {
  it("restores the backup exactly as read, then reloads the page", async () => {
    const v = await view();
    await v.click("[data-action=restore]");
    expect(v.q("[data-backup-email]").textContent).toBe("ana@example.com");
    expect(v.text()).toContain("2 sync rules");
    expect(v.text()).toContain("1 storage pools");
    await v.click("[data-action=restore-confirm]");
    expect(callsOf(core, "restore_config_backup").map((c) => c.args)).toEqual([{ backup: BACKUP }]);
    expect(alerts).toEqual(["The configuration was restored. Veltrimak reloads now."]);
    expect(reloads).toBe(1);
  });

  it("names what the restore passed over after saying it was restored", async () => {
    const skipped = "ai_config: proveedor en la nube 'openai' (modelo 'gpt-4o') no restaurado";
    core.handlers.restore_config_backup = () => ({ settings_restored: 1, rules_restored: 2, jbods_restored: 1,
      accounts_metadata: [], errors: [skipped, 7] });
    const v = await view();
    await v.click("[data-action=restore]");
    await v.click("[data-action=restore-confirm]");
    expect(alerts).toEqual([`The configuration was restored. Veltrimak reloads now.\n\n${skipped}`]);
    expect(reloads).toBe(1);
  });

  it("says so when the account holds no backup", async () => {
    core.handlers.read_config_backup = () => null;
    const v = await view();
    await v.click("[data-action=restore]");
    expect(alerts).toEqual(["This account holds no backup."]);
    expect(v.has("[data-dialog=restore]")).toBe(false);
  });

  it("reports a backup failure through the link state read again", async () => {
    core.handlers.force_config_backup = () => { link = { linked: false, email: "", reauth_required: true }; throw "QUILM_RELINK_REQUIRED"; };
    const v = await view();
    await v.click("[data-action=backup-now]");
    expect(alerts).toEqual(["Google asks you to link the account again. Use Link again in Settings."]);
    expect(v.q("[data-link-state]").textContent).toBe("The link needs renewing");
    expect(v.has("[data-action=backup-now]")).toBe(false);
  });

  it("says that nothing is backed up while no account is linked, and the promise once one is", async () => {
    link = { linked: false, email: "", reauth_required: false };
    core.handlers.quilm_authorize = () => { link = { linked: true, email: "ana@example.com", reauth_required: false }; return "ok"; };
    core.handlers.read_config_backup = () => null;
    const v = await view();
    expect(v.q("[data-backup-waits]").textContent).toBe("Nothing is backed up while no Google account is linked (see above).");
    expect(v.text()).not.toContain("are saved to the linked account's Drive");
    await v.click("[data-action=link]");
    expect(v.has("[data-backup-waits]")).toBe(false);
    expect(v.text()).toContain("After each change, settings, rules and pools are saved to the linked account's Drive.");
  });

  it("offers the backup found right after linking", async () => {
    link = { linked: false, email: "", reauth_required: false };
    core.handlers.quilm_authorize = () => { link = { linked: true, email: "ana@example.com", reauth_required: false }; return "ok"; };
    const v = await view();
    expect(v.has("[data-action=restore]")).toBe(false);
    await v.click("[data-action=link]");
    expect(callsOf(core, "quilm_authorize")[0].args.deviceId).toMatch(/^[0-9a-z]+$/);
    expect(v.has("[data-dialog=restore]")).toBe(true);
    expect(v.q("[data-link-state]").textContent).toBe("Linked as ana@example.com");
  });
});

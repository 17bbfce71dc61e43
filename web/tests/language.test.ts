import { beforeEach, describe, expect, it, vi } from "vitest";
import { LANGUAGE_KEY, startLanguage } from "../src/i18n/languages";
import { MemoryStorage } from "./fakes";

describe("start language", () => {
  it.each<[string, string | null, string | undefined, { initial: string; load: string | null }]>([
    ["the stored choice", "de", "fr-FR", { initial: "de", load: null }],
    ["the browser's primary subtag", null, "fr-CA", { initial: "fr", load: null }],
    ["the browser's language in capitals", null, "PT-br", { initial: "pt", load: null }],
    ["Spanish for a language we do not carry", null, "sv-SE", { initial: "es", load: null }],
    ["Spanish without any hint", null, undefined, { initial: "es", load: null }],
    ["English first, then a stored language to load", "ja", "en-US", { initial: "en", load: "ja" }],
  ])("%s", (_, stored, browser, plan) => expect(startLanguage(stored, browser)).toEqual(plan));
});

describe("language set-up", () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    vi.resetModules();
    storage = new MemoryStorage();
    (globalThis as { localStorage?: Storage }).localStorage = storage;
  });
  const load = () => import("../src/i18n");

  it("starts in French from the browser and falls back to English for missing keys", async () => {
    const { i18n, setupI18n } = await load();
    await setupI18n(() => Promise.reject("unused"), "fr-FR");
    expect(i18n.language).toBe("fr");
    expect(i18n.t("common.cancel")).toBe("Annuler");
    expect(i18n.t("updates.later")).toBe("Later"); // the updates section is not in the French table
  });

  it("loads a stored language from the core, without its _meta, and switches to it", async () => {
    storage.setItem(LANGUAGE_KEY, "ja");
    const asked: string[] = [];
    const { i18n, setupI18n } = await load();
    const { later } = await setupI18n(async (code) => {
      asked.push(code);
      return { _meta: { auto_generated: true }, common: { cancel: "キャンセル" } };
    }, "en-US");
    expect(i18n.language).toBe("en");
    expect(await later).toBe(true);
    expect(asked).toEqual(["ja"]);
    expect(i18n.language).toBe("ja");
    expect(i18n.t("common.cancel")).toBe("キャンセル");
    expect(i18n.t("common.save")).toBe("Save");
    expect(i18n.exists("_meta.auto_generated", { lng: "ja" })).toBe(false);
    expect(storage.getItem(LANGUAGE_KEY)).toBe("ja");
  });

  it.each([["a missing file", () => Promise.reject("Error leyendo x")], ["no table", () => Promise.resolve(null)]])(
    "stays in English with %s and keeps the stored choice", async (_, loader) => {
      storage.setItem(LANGUAGE_KEY, "ja");
      const { i18n, setupI18n } = await load();
      const { later } = await setupI18n(loader, "en-US");
      expect(await later).toBe(false);
      expect(i18n.language).toBe("en");
      expect(storage.getItem(LANGUAGE_KEY)).toBe("ja");
    });

  it("stores every change of language", async () => {
    const { switchLanguage, setupI18n } = await load();
    await setupI18n(() => Promise.resolve(null), "es-ES");
    expect(storage.getItem(LANGUAGE_KEY)).toBeNull();
    expect(await switchLanguage("it", () => Promise.reject("unused"))).toBe(true);
    expect(storage.getItem(LANGUAGE_KEY)).toBe("it");
    expect(await switchLanguage("ko", () => Promise.resolve(null))).toBe(false);
    expect(storage.getItem(LANGUAGE_KEY)).toBe("it");
  });

  it("merges a loaded table deeply over what is there", async () => {
    const { i18n, switchLanguage, setupI18n } = await load();
    await setupI18n(() => Promise.resolve(null), "en");
    await switchLanguage("nl", async () => ({ common: { cancel: "Annuleren" } }));
    await switchLanguage("nl", async () => ({ common: { save: "Opslaan" } }));
    expect(i18n.t("common.cancel")).toBe("Annuleren");
    expect(i18n.t("common.save")).toBe("Opslaan");
  });

  it("leaves placeholders unescaped for the view layer", async () => {
    const { i18n, setupI18n } = await load();
    await setupI18n(() => Promise.resolve(null), "en");
    expect(i18n.t("cluster.configure", { provider: "<b>&" })).toBe("Connect <b>&");
  });
});

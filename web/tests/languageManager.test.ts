import { describe, expect, it } from "vitest";
import { LANGUAGES } from "../src/i18n/languages";
import { currentLanguage, LanguageManagerModel, languageLine, languageLines } from "../src/lib/languageManager";
import type { LanguageStatus, TranslationResult } from "../src/lib/types";

const status = (code: string, o: Partial<LanguageStatus> = {}): LanguageStatus => ({
  code, available: false, embedded: false, downloaded: false, incomplete: false, missing_keys: [], meta: null, ...o,
});
const row = (code: string) => LANGUAGES.find((l) => l.code === code)!;
const META = { auto_generated: true };

describe("language lines", () => {
  it.each<[string, LanguageStatus, string, Partial<ReturnType<typeof languageLine>>]>([
    ["the current language", status("es", { available: true, embedded: true }), "es",
      { primary: "active", regenerate: false, repair: false, remove: null }],
    ["a built-in language", status("fr", { available: true, embedded: true, incomplete: true, missing_keys: ["a", "b"] }), "es",
      { primary: "select", repair: true, missing: 2, regenerate: false, remove: null }],
    ["a built-in language with a generated file", status("fr", { available: true, embedded: true, downloaded: true, meta: META }), "es",
      { primary: "select", generated: true, remove: "reset", regenerate: false }],
    ["a built-in language with a file that was not generated", status("fr", { available: true, embedded: true, downloaded: true }), "es",
      { remove: null }],
    ["a downloaded language", status("ja", { available: true, embedded: true, downloaded: true, meta: META }), "es",
      { primary: "select", usable: true, embedded: false, regenerate: true, remove: "delete" }],
    ["a language only the core has a text of", status("zh", { embedded: true, incomplete: true, missing_keys: ["x"] }), "es",
      { primary: "translate", usable: false, embedded: false, regenerate: false, repair: false, remove: null }],
    ["a language whose file the core cannot read", status("ja", { embedded: true, downloaded: true, incomplete: true }), "es",
      { primary: "translate", usable: false, remove: null }],
    ["an unusable language", status("ko", { incomplete: true, missing_keys: ["x"] }), "es",
      { primary: "translate", usable: false, regenerate: false, repair: false, remove: null }],
    ["the current downloaded language", status("ja", { available: true, downloaded: true, incomplete: true }), "ja",
      { primary: "active", regenerate: true, repair: true, remove: "delete" }],
  ])("%s", (_, s, current, expected) => expect(languageLine(row(s.code), s, current)).toMatchObject(expected));

  it("gives one line per language of the table, in its order, and lets only bundled ones be chosen without statuses", () => {
    const lines = languageLines([], "en");
    expect(lines.map((l) => l.code)).toEqual(LANGUAGES.map((l) => l.code));
    expect(lines.filter((l) => l.primary === "select").map((l) => l.code)).toEqual(["es", "fr", "de", "pt", "it"]);
    expect(lines.find((l) => l.code === "zh")?.primary).toBe("translate");
  });

  it("names a code outside the table by the first language", () => {
    expect(currentLanguage("de").native).toBe("Deutsch");
    expect(currentLanguage("sv").native).toBe("Español");
  });
});

/** A mocked core and text library for the picker's runs. */
function harness(start = "es") {
  const calls: [string, ...unknown[]][] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const tables: [string, Record<string, unknown>][] = [];
  let current = start;
  const h = {
    calls, tables,
    statuses: [status("es", { available: true, embedded: true })] as LanguageStatus[] | string,
    translate: { success: true, warnings: [] } as TranslationResult | string,
    repair: { success: true, warnings: [] } as TranslationResult | string,
    file: { _meta: { auto_generated: true }, common: { cancel: "キャンセル" } } as unknown,
    deleteError: null as string | null,
    emit: (p: unknown) => handlers.get("translation_progress")?.(p),
    listening: () => handlers.has("translation_progress"),
    onTranslate: () => {},
    get current() { return current; },
  };
  const answer = <T,>(v: T | string): Promise<T> => (typeof v === "string" ? Promise.reject(v) : Promise.resolve(v));
  const model = new LanguageManagerModel({
    client: {
      listLanguageStatus: (c: string) => { calls.push(["list_language_status", c]); return answer(h.statuses); },
      translateI18nChunked: async (code: string, name: string) => { calls.push(["translate_i18n_chunked", code, name]); h.onTranslate(); return answer(h.translate); },
      repairTranslation: (code: string) => { calls.push(["repair_translation", code]); return answer(h.repair); },
      deleteTranslation: (code: string) => { calls.push(["delete_translation", code]); return h.deleteError ? Promise.reject(h.deleteError) : Promise.resolve(null); },
      readTranslationFile: (code: string) => { calls.push(["read_translation_file", code]); return Promise.resolve(h.file); },
    },
    listen: (name, cb) => { handlers.set(name, cb); return () => handlers.delete(name); },
    current: () => current,
    addTable: (code, table) => tables.push([code, table]),
    switchTo: async (code) => { calls.push(["switch", code]); current = code; return true; },
  });
  return { h, model };
}

describe("language runs", () => {
  it("lists the statuses for the current language, and shows a failure's text", async () => {
    const { h, model } = harness("fr");
    await model.reload();
    expect(h.calls).toEqual([["list_language_status", "fr"]]);
    expect(model.state.statuses).toHaveLength(1);
    h.statuses = "Error leyendo i18n";
    await model.reload();
    expect(model.state.listError).toBe("Error leyendo i18n");
  });

  it("translates with progress from the events of its run, then adds the table without _meta", async () => {
    const { h, model } = harness();
    const seen: unknown[] = [];
    h.onTranslate = () => {
      seen.push(model.state.operation);
      h.emit({ lang_code: "ja", current: 3, total: 12, chunk_name: "app_assistant" });
      h.emit({ lang_code: "ko", current: 9, total: 9, chunk_name: "other run" });
      seen.push(model.state.operation);
      expect(model.busy).toBe(true);
    };
    await model.translate("ja", "Japanese");
    expect(seen).toEqual([
      { text: "Traduciendo a Japanese...", progress: { current: 0, total: 10, chunk: "" } },
      { text: "Traduciendo a Japanese...", progress: { current: 3, total: 12, chunk: "app_assistant" } },
    ]);
    expect(h.calls.map((c) => c[0])).toEqual(["translate_i18n_chunked", "list_language_status", "read_translation_file", "list_language_status"]);
    expect(h.calls[0]).toEqual(["translate_i18n_chunked", "ja", "Japanese"]);
    expect(h.tables).toEqual([["ja", { common: { cancel: "キャンセル" } }]]);
    expect(model.state.operation).toBeNull();
    expect(h.listening()).toBe(false);
  });

  it.each<[string, TranslationResult | string, string]>([
    ["an unsuccessful run", { success: false, warnings: ["Chunk settings falló", "solo 80% completado"] },
      "Traducción fallida: Chunk settings falló, solo 80% completado"],
    ["a rejected call", "AI_PROVIDER_API_KEY_MISSING", "Traducción fallida: AI_PROVIDER_API_KEY_MISSING"],
  ])("reports %s in the panel and reloads the statuses", async (_, answer, notice) => {
    const { h, model } = harness();
    h.translate = answer;
    await model.translate("ko", "Korean");
    expect(model.state.notice).toBe(notice);
    expect(h.tables).toEqual([]);
    expect(h.calls.map((c) => c[0])).toEqual(["translate_i18n_chunked", "list_language_status"]);
    expect(h.listening()).toBe(false);
  });

  it("repairs, and reads the table again only for the current language", async () => {
    const { h, model } = harness("fr");
    await model.repair("fr");
    expect(h.calls.map((c) => c[0])).toEqual(["repair_translation", "list_language_status", "read_translation_file"]);
    h.calls.length = 0;
    await model.repair("de");
    expect(h.calls.map((c) => c[0])).toEqual(["repair_translation", "list_language_status"]);
    h.repair = { success: false, warnings: ["Repair falló para a.b: x"] };
    await model.repair("de");
    expect(model.state.notice).toBe("Reparación fallida: Repair falló para a.b: x");
  });

  it("switches to English when the current language's table is deleted", async () => {
    const { h, model } = harness("ja");
    expect(await model.remove("ja")).toBe("en");
    expect(h.calls).toEqual([["delete_translation", "ja"], ["list_language_status", "ja"], ["switch", "en"]]);
    expect(h.current).toBe("en");
  });

  it("stays in the language when another one is deleted, or when the delete fails", async () => {
    const { h, model } = harness("es");
    expect(await model.remove("ja")).toBeNull();
    h.deleteError = "No se pueden eliminar idiomas embebidos (es, en)";
    expect(await model.remove("es")).toBeNull();
    expect(model.state.notice).toBe("No se pueden eliminar idiomas embebidos (es, en)");
    expect(h.calls.filter((c) => c[0] === "switch")).toEqual([]);
  });

  it("regenerates by deleting and translating anew, without leaving the language", async () => {
    const { h, model } = harness("ja");
    await model.regenerate("ja", "Japanese");
    expect(h.calls.map((c) => c[0])).toEqual([
      "delete_translation", "translate_i18n_chunked", "list_language_status", "read_translation_file", "list_language_status",
    ]);
    expect(h.current).toBe("ja");
  });

  it("starts nothing while a run is under way", async () => {
    const { h, model } = harness();
    let inner: Promise<unknown>[] = [];
    h.onTranslate = () => { inner = [model.repair("fr"), model.remove("fr"), model.translate("de", "German")]; };
    await model.translate("ja", "Japanese");
    await Promise.all(inner);
    expect(h.calls.filter((c) => c[0] !== "list_language_status" && c[0] !== "read_translation_file"))
      .toEqual([["translate_i18n_chunked", "ja", "Japanese"]]);
  });
});

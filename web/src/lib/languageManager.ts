// The language picker's model: what each language line offers, and the translate, repair and
// delete runs with their progress. The view only draws it.
import { LANGUAGES, type Language } from "../i18n/languages";
import { errorText } from "./bridge";
import type { Client } from "./client";
import type { LanguageStatus, TranslationProgress } from "./types";

export type PrimaryAction = "active" | "select" | "translate";

export interface LanguageLine {
  code: string;
  name: string;
  native: string;
  embedded: boolean;
  generated: boolean;
  incomplete: boolean;
  missing: number;
  usable: boolean;
  primary: PrimaryAction;
  regenerate: boolean;
  repair: boolean;
  /** delete a generated table; "reset" when the language also ships inside the program */
  remove: "delete" | "reset" | null;
}

/** A code that the table lacks shows as the table's first language. */
export function currentLanguage(code: string): Language {
  return LANGUAGES.find((l) => l.code === code) ?? LANGUAGES[0];
}

export function languageLine(row: Language, s: LanguageStatus | undefined, current: string): LanguageLine {
  // Without a status (the list could not be read) only what the bundle carries can be chosen.
  const st = s ?? { code: row.code, available: row.embedded, embedded: row.embedded, downloaded: false, incomplete: false, missing_keys: [] };
  // The page can show a language whose table it carries, or one the core reads from a file it
  // holds (`available`); a text the core keeps for its own repairs is no table of the page.
  const carried = row.embedded;
  const usable = carried || !!st.available;
  const generated = !!st.meta?.auto_generated;
  const missing = Array.isArray(st.missing_keys) ? st.missing_keys.length : 0;
  const isCurrent = row.code === current;
  let remove: LanguageLine["remove"] = null;
  if (usable && !carried) remove = "delete";
  else if (carried && st.downloaded && generated) remove = "reset";
  return {
    code: row.code,
    name: row.name,
    native: row.native,
    embedded: carried,
    generated,
    incomplete: !!st.incomplete,
    missing,
    usable,
    primary: isCurrent ? "active" : usable ? "select" : "translate",
    regenerate: usable && !carried,
    repair: usable && !!st.incomplete,
    remove,
  };
}

export function languageLines(statuses: LanguageStatus[], current: string): LanguageLine[] {
  return LANGUAGES.map((row) => languageLine(row, statuses.find((s) => s.code === row.code), current));
}

export const translatingText = (name: string) => `Traduciendo a ${name}...`;
export const repairingText = (code: string) => `Reparando traducción ${code}...`;
export const translationFailedText = (why: string[]) => `Traducción fallida: ${why.join(", ")}`;
export const repairFailedText = (why: string[]) => `Reparación fallida: ${why.join(", ")}`;

/** Shown until the first progress event of a run arrives. */
export const INITIAL_PROGRESS = { current: 0, total: 10, chunk: "" };

export interface Operation {
  text: string;
  progress: { current: number; total: number; chunk: string } | null;
}

export interface LanguageManagerState {
  statuses: LanguageStatus[];
  /** the failure text of the last status listing */
  listError: string | null;
  operation: Operation | null;
  /** the outcome of the last failed run */
  notice: string | null;
}

export interface LanguageManagerDeps {
  client: Pick<Client, "listLanguageStatus" | "translateI18nChunked" | "repairTranslation" | "deleteTranslation" | "readTranslationFile">;
  listen: (name: string, cb: (payload: any) => void) => () => void;
  /** the interface language right now */
  current: () => string;
  /** merges a table read from the core into the text library */
  addTable: (code: string, table: Record<string, unknown>) => void;
  /** switches the interface; false when the language cannot be had */
  switchTo: (code: string) => Promise<boolean>;
}

function isTable(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export class LanguageManagerModel {
  state: LanguageManagerState = { statuses: [], listError: null, operation: null, notice: null };
  private listeners = new Set<() => void>();

  constructor(private deps: LanguageManagerDeps) {}

  subscribe(cb: () => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  private set(patch: Partial<LanguageManagerState>) {
    this.state = { ...this.state, ...patch };
    for (const cb of [...this.listeners]) cb();
  }

  get busy(): boolean {
    return this.state.operation !== null;
  }

  lines(): LanguageLine[] {
    return languageLines(this.state.statuses, this.deps.current());
  }

  async reload(): Promise<void> {
    try {
      const list = await this.deps.client.listLanguageStatus(this.deps.current());
      this.set({ statuses: Array.isArray(list) ? list : [], listError: null });
    } catch (e) {
      this.set({ listError: errorText(e) });
    }
  }

  private async loadTable(code: string): Promise<void> {
    try {
      const table = await this.deps.client.readTranslationFile(code);
      if (isTable(table)) {
        const { _meta, ...rest } = table;
        void _meta;
        this.deps.addTable(code, rest);
      }
    } catch (e) {
      console.error(`Error leyendo la traducción ${code}:`, e);
    }
  }

  async translate(code: string, name: string): Promise<void> {
    if (this.busy) return;
    this.set({ operation: { text: translatingText(name), progress: { ...INITIAL_PROGRESS } }, notice: null });
    const stop = this.deps.listen("translation_progress", (p: TranslationProgress) => {
      if (!p || (p.lang_code && p.lang_code !== code) || !this.state.operation) return;
      this.set({ operation: { ...this.state.operation, progress: { current: p.current, total: p.total, chunk: p.chunk_name } } });
    });
    try {
      const r = await this.deps.client.translateI18nChunked(code, name);
      if (r?.success) {
        await this.reload();
        await this.loadTable(code);
      } else {
        this.set({ notice: translationFailedText(r?.warnings ?? []) });
      }
    } catch (e) {
      this.set({ notice: translationFailedText([errorText(e)]) });
    } finally {
      stop();
      this.set({ operation: null });
    }
    await this.reload();
  }

  async repair(code: string): Promise<void> {
    if (this.busy) return;
    this.set({ operation: { text: repairingText(code), progress: null }, notice: null });
    try {
      const r = await this.deps.client.repairTranslation(code);
      if (r?.success) {
        await this.reload();
        if (code === this.deps.current()) await this.loadTable(code);
      } else {
        this.set({ notice: repairFailedText(r?.warnings ?? []) });
      }
    } catch (e) {
      this.set({ notice: repairFailedText([errorText(e)]) });
    } finally {
      this.set({ operation: null });
    }
  }

  /** Deletes the generated table; the interface leaves a deleted current language for English. */
  async remove(code: string): Promise<"en" | null> {
    if (this.busy) return null;
    const ok = await this.deleteFile(code);
    await this.reload();
    if (ok && code === this.deps.current()) {
      await this.deps.switchTo("en");
      return "en";
    }
    return null;
  }

  /** A fresh translation in place of the current table. */
  async regenerate(code: string, name: string): Promise<void> {
    if (this.busy) return;
    if (await this.deleteFile(code)) await this.translate(code, name);
    else await this.reload();
  }

  private async deleteFile(code: string): Promise<boolean> {
    try {
      await this.deps.client.deleteTranslation(code);
      return true;
    } catch (e) {
      this.set({ notice: errorText(e) });
      return false;
    }
  }
}

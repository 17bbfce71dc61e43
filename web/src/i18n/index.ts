// The text tables and language switching. Missing keys fall back to English.
import i18next from "i18next";
import en from "../locales/en.json";
import es from "../locales/es.json";
import fr from "../locales/fr.json";
import de from "../locales/de.json";
import pt from "../locales/pt.json";
import it from "../locales/it.json";
import { isEmbedded, LANGUAGE_KEY, startLanguage } from "./languages";

export const i18n = i18next.createInstance();

export const TABLES: Record<string, object> = { en, es, fr, de, pt, it };

type Loader = (code: string) => Promise<unknown>;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** Adds a language fetched from the core; false when the core has no table for it. */
async function loadLanguage(code: string, load: Loader): Promise<boolean> {
  let table: unknown;
  try {
    table = await load(code);
  } catch {
    return false;
  }
  if (table === null || typeof table !== "object" || Array.isArray(table)) return false;
  const { _meta, ...rest } = table as Record<string, unknown>;
  void _meta;
  i18n.addResourceBundle(code, "translation", rest, true, true);
  return true;
}

/** Switches the interface language; resolves false when the language is not available. */
export async function switchLanguage(code: string, load: Loader): Promise<boolean> {
  if (!isEmbedded(code) && !(await loadLanguage(code, load))) return false;
  await i18n.changeLanguage(code);
  return true;
}

/**
 * Starts the library. A start language that the bundle lacks is fetched afterwards: `later`
 * settles once that attempt is over (true when the language was switched to).
 */
export async function setupI18n(load: Loader, browserLanguage?: string): Promise<{ later: Promise<boolean> }> {
  const plan = startLanguage(storage()?.getItem(LANGUAGE_KEY) ?? null, browserLanguage);
  await i18n.init({
    resources: Object.fromEntries(Object.entries(TABLES).map(([k, v]) => [k, { translation: v }])),
    lng: plan.initial,
    fallbackLng: "en",
    interpolation: { escapeValue: false },
    returnNull: false,
  });
  // Registered after the start so that the start itself (which may be a stand-in for a language
  // still to be loaded) never overwrites the stored choice.
  i18n.on("languageChanged", (lng) => {
    try {
      storage()?.setItem(LANGUAGE_KEY, lng);
    } catch {
      // a full or blocked storage only loses the remembered choice
    }
  });
  return { later: plan.load ? switchLanguage(plan.load, load) : Promise.resolve(false) };
}

export interface Language {
  code: string;
  name: string;
  native: string;
  embedded: boolean;
}

export const LANGUAGES: Language[] = [
  { code: "es", name: "Spanish", native: "Español", embedded: true },
  { code: "en", name: "English", native: "English", embedded: true },
  { code: "fr", name: "French", native: "Français", embedded: true },
  { code: "de", name: "German", native: "Deutsch", embedded: true },
  { code: "pt", name: "Portuguese", native: "Português", embedded: true },
  { code: "it", name: "Italian", native: "Italiano", embedded: true },
  { code: "zh", name: "Chinese", native: "中文", embedded: false },
  { code: "ja", name: "Japanese", native: "日本語", embedded: false },
  { code: "ru", name: "Russian", native: "Русский", embedded: false },
  { code: "ar", name: "Arabic", native: "العربية", embedded: false },
  { code: "hi", name: "Hindi", native: "हिन्दी", embedded: false },
  { code: "ko", name: "Korean", native: "한국어", embedded: false },
  { code: "nl", name: "Dutch", native: "Nederlands", embedded: false },
  { code: "pl", name: "Polish", native: "Polski", embedded: false },
  { code: "tr", name: "Turkish", native: "Türkçe", embedded: false },
];

export const EMBEDDED = LANGUAGES.filter((l) => l.embedded);

export function isEmbedded(code: string): boolean {
  return EMBEDDED.some((l) => l.code === code);
}

export const LANGUAGE_KEY = "veltrimak_language";

export interface StartPlan {
  /** the language the library starts in */
  initial: string;
  /** a language to load with the core's help once the library is up */
  load: string | null;
}

/** Stored choice first, then the browser's primary subtag when we carry it, else Spanish. */
export function startLanguage(stored: string | null, browserLanguage: string | undefined): StartPlan {
  let code = stored || "";
  if (!code) {
    const primary = (browserLanguage || "").split("-")[0].toLowerCase();
    code = isEmbedded(primary) ? primary : "es";
  }
  return isEmbedded(code) ? { initial: code, load: null } : { initial: "en", load: code };
}

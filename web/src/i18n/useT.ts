import { useEffect, useReducer } from "preact/hooks";
import { i18n } from "./index";

/** The translate function; the calling component redraws when the language or a table changes. */
export function useT() {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const f = () => redraw(0);
    i18n.on("languageChanged", f);
    i18n.store.on("added", f);
    return () => {
      i18n.off("languageChanged", f);
      i18n.store.off("added", f);
    };
  }, []);
  return i18n.t.bind(i18n) as (key: string, params?: Record<string, unknown>) => string;
}

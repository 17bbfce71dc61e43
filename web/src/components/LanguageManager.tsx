// The language picker of the settings: choose, translate, repair and delete interface languages.
import { useEffect, useMemo, useReducer, useState } from "preact/hooks";
import { i18n, switchLanguage } from "../i18n";
import { useT } from "../i18n/useT";
import { listen } from "../lib/bridge";
import { client } from "../lib/client";
import { currentLanguage, LanguageManagerModel, type LanguageLine } from "../lib/languageManager";
import { Icon } from "./icons";
import { Spinner } from "./ui";

const loadTable = (code: string) => client.readTranslationFile(code);

export function LanguageManager({ onLanguage }: { onLanguage: (code: string) => void }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const model = useMemo(() => new LanguageManagerModel({
    client,
    listen,
    current: () => i18n.language,
    addTable: (code, table) => { i18n.addResourceBundle(code, "translation", table, true, true); },
    switchTo: (code) => switchLanguage(code, loadTable),
  }), []);

  useEffect(() => {
    const off = model.subscribe(() => redraw(0));
    const changed = () => void model.reload();
    void model.reload();
    i18n.on("languageChanged", changed);
    return () => {
      off();
      i18n.off("languageChanged", changed);
    };
  }, []);

  const { listError, operation, notice } = model.state;
  const busy = model.busy;

  const select = async (code: string) => {
    if (await switchLanguage(code, loadTable)) {
      setOpen(false);
      onLanguage(code);
    } else {
      alert(t("settings.language_not_available"));
    }
  };

  const remove = async (line: LanguageLine) => {
    if (!confirm(t("settings.language_confirm_delete", { lang: line.native }))) return;
    if ((await model.remove(line.code)) === "en") onLanguage("en");
  };

  return (
    <div class="lang-manager">
      <button class="btn" data-action="language" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="globe" /> {currentLanguage(i18n.language).native}
      </button>
      {open && (
        <div class="card lang-panel" data-panel="languages">
          <h3>{t("settings.language_manage_translations")}</h3>
          <p class="muted small">{t("settings.language_auto_translate_desc")}</p>
          {operation && (
            <div class="lang-operation" data-operation>
              <Spinner small /> <span>{operation.text}</span>
              {operation.progress && (
                <span class="muted" data-progress>
                  {t("settings.language_progress", {
                    current: operation.progress.current, total: operation.progress.total, chunk: operation.progress.chunk,
                  })}
                </span>
              )}
            </div>
          )}
          {notice && <p class="error-line" data-notice>{notice}</p>}
          {listError && <p class="error-line">{listError}</p>}
          <ul class="lang-list">
            {model.lines().map((l) => (
              <li key={l.code} class="lang-line" data-lang={l.code}>
                <span class="lang-name">{l.native}</span>
                <span class="lang-marks">
                  {l.embedded && <span class="badge">{t("settings.language_embedded")}</span>}
                  {l.generated && <span class="badge badge-ai">{t("settings.language_ai_generated")}</span>}
                  {l.incomplete && <span class="badge badge-warn">{l.missing} {t("settings.language_missing_keys")}</span>}
                </span>
                <span class="lang-actions">
                  {l.primary === "active" && <span class="badge badge-on">{t("common.active")}</span>}
                  {l.primary === "select" && (
                    <button class="btn btn-small" data-action="select" disabled={busy} onClick={() => void select(l.code)}>{t("common.select")}</button>
                  )}
                  {l.primary === "translate" && (
                    <button class="btn btn-small btn-primary" data-action="translate" disabled={busy} onClick={() => void model.translate(l.code, l.name)}>
                      {t("settings.language_translate_now")}
                    </button>
                  )}
                  {l.regenerate && (
                    <button class="btn btn-small" data-action="regenerate" disabled={busy} onClick={() => void model.regenerate(l.code, l.name)}>
                      {t("settings.language_regenerate")}
                    </button>
                  )}
                  {l.repair && (
                    <button class="btn btn-small" data-action="repair" disabled={busy} onClick={() => void model.repair(l.code)}>
                      {t("settings.language_repair")}
                    </button>
                  )}
                  {l.remove && (
                    <button class="btn btn-small btn-ghost danger" data-action="remove" disabled={busy} onClick={() => void remove(l)}>
                      {t(l.remove === "reset" ? "settings.language_reset" : "settings.language_delete")}
                    </button>
                  )}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

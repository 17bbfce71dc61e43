import { useRef } from "preact/hooks";
import { useT } from "../i18n/useT";
import { Icon } from "./icons";

export const HELP_SECTIONS = [
  "google_account", "sync_rules", "cloud_accounts", "jbod_pools", "config_backup",
  "ai_assistant", "android_app", "offline", "about",
] as const;

import { PRIVACY_POLICY_URL } from "../lib/links";

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const body = useRef<HTMLDivElement>(null);
  const go = (id: string) =>
    body.current?.querySelector(`#help-${id}`)?.scrollIntoView({ behavior: "smooth", block: "start" });
  return (
    <div class="modal-backdrop" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class="modal modal-wide help" role="dialog" aria-modal="true">
        <div class="modal-head">
          <h2 class="modal-title">{t("help.title")}</h2>
          <button class="icon-btn" title={t("common.close")} onClick={onClose}><Icon name="close" /></button>
        </div>
        <nav class="help-index">
          {HELP_SECTIONS.map((s) => (
            <button key={s} class="chip" onClick={() => go(s)}>{t(`help.${s}_short_title`)}</button>
          ))}
        </nav>
        <div class="help-body" ref={body}>
          {HELP_SECTIONS.map((s) => (
            <section key={s} id={`help-${s}`}>
              <h3>{t(`help.${s}_title`)}</h3>
              <p>{t(`help.${s}_body`)}</p>
              {s === "about" && (
                <a href={PRIVACY_POLICY_URL} target="_blank" rel="noopener noreferrer">{t("help.privacy_policy")}</a>
              )}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}

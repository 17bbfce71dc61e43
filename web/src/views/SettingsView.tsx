// Account link, configuration backup, general, sync and notification settings, factory reset.
// Fields edit the form only; Save stores the whole form (the language switches at once).
import { useEffect, useState } from "preact/hooks";
import { BackupRestoreDialog } from "../components/BackupRestoreDialog";
import { Icon } from "../components/icons";
import { LanguageManager } from "../components/LanguageManager";
import { SessionConflictDialog } from "../components/LinkDialogs";
import { rangeLines, rangeText } from "../components/ranges";
import { Flash, Modal, Spinner, Switch, useFlash } from "../components/ui";
import { useT } from "../i18n/useT";
import { errorText } from "../lib/bridge";
import { client } from "../lib/client";
import type { SessionConflict } from "../lib/errors";
import { deviceId } from "../lib/ids";
import { numberField, numberShown } from "../lib/numbers";
import {
  autostartRefusal, BANDWIDTH_CHOICES, backupEnabled, forceLink, linkAccount, linkView, NOTIFICATION_LEVELS, rangeProblems,
  rangeRefusal, reportLinkFailure, RESET_WORD, resetAllowed, SETTINGS_SAVED_MS, type LinkFailure,
} from "../lib/settings";
import type { AppSettings, ConfigBackup, QuilmStatus } from "../lib/types";

const inputValue = (e: Event) => (e.currentTarget as HTMLInputElement).value;

export function SettingsView({ reload = () => location.reload() }: { reload?: () => void }) {
  const t = useT();
  const [form, setForm] = useState<AppSettings | null>(null);
  const [link, setLink] = useState<QuilmStatus | null>(null);
  const [linking, setLinking] = useState(false);
  const [conflict, setConflict] = useState<SessionConflict | null>(null);
  const [backup, setBackup] = useState<ConfigBackup | null>(null);
  const [backupBusy, setBackupBusy] = useState(false);
  const [message, flash] = useFlash();
  const [resetOpen, setResetOpen] = useState(false);
  const [resetText, setResetText] = useState("");
  const [resetting, setResetting] = useState(false);

  useEffect(() => {
    client.getSettings().then(setForm).catch((e) => console.error("Error leyendo ajustes:", e));
    client.quilmStatus().then(setLink).catch((e) => console.error("Error leyendo la vinculación:", e));
  }, []);

  const field = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) => setForm((f) => (f ? { ...f, [key]: value } : f));

  const save = async () => {
    if (!form) return;
    // A number out of its range is named in the page's words; nothing is sent.
    const wrong = rangeProblems(form);
    if (wrong.length > 0) return flash("✗ " + rangeLines(t, wrong).all(), 0);
    try {
      await client.saveSettings(form);
    } catch (e) {
      // Nothing was stored: the line stays until the next save.
      const text = errorText(e);
      const refused = rangeRefusal(text);
      const kept = autostartRefusal(text);
      return flash("✗ " + (refused ? rangeText(t, refused) : kept ? t("settings.autostart_not_ours", kept) : text), 0);
    }
    // The switch shows what is in place: a start with the session that could not be set says so.
    const now = await client.getSettings().catch(() => null);
    if (now) setForm((f) => (f ? { ...f, start_with_os: now.start_with_os } : f));
    if (now && now.start_with_os !== form.start_with_os) flash("⚠ " + t("settings.saved_autostart_failed"), 0);
    else flash("✓ " + t("settings.saved"), SETTINGS_SAVED_MS);
  };

  const failed = (f: LinkFailure) => {
    if (f.status) setLink(f.status);
    alert(t(f.alertKey));
  };

  const doLink = async () => {
    setLinking(true);
    try {
      const r = await linkAccount(client, deviceId());
      if (r.kind === "conflict") setConflict(r.conflict);
      else if (r.kind === "failed") failed(r.failure);
      else {
        setLink(r.status);
        if (r.backup) setBackup(r.backup);
      }
    } finally {
      setLinking(false);
    }
  };

  const doForce = async () => {
    const r = await forceLink(client, deviceId());
    if (r.kind === "failed") return failed(r.failure);
    setLink(r.status);
    setConflict(null);
    alert(t("quilm.session_conflict.force_success"));
  };

  const backupCall = async (run: () => Promise<void>) => {
    setBackupBusy(true);
    try {
      await run();
    } catch (e) {
      failed(await reportLinkFailure(client, errorText(e)));
    } finally {
      setBackupBusy(false);
    }
  };
  const backupNow = () => backupCall(async () => {
    await client.forceConfigBackup();
    alert(t("backup.saved_now"));
  });
  const restore = () => backupCall(async () => {
    const b = await client.readConfigBackup();
    if (b) setBackup(b);
    else alert(t("backup.no_backup_found"));
  });

  const closeReset = () => {
    setResetText("");
    setResetOpen(false);
  };
  const hardReset = async () => {
    if (!resetAllowed(resetText)) return;
    setResetting(true);
    try {
      await client.hardReset();
    } catch {
      setResetting(false);
      alert(t("settings.hard_reset_error"));
      return;
    }
    reload();
  };

  if (!form) {
    return (
      <div class="view">
        <header class="view-head"><h1>{t("settings.title")}</h1></header>
        <div class="card empty-state"><Spinner /> <p class="muted">{t("common.loading")}</p></div>
      </div>
    );
  }

  const lv = linkView(link);
  const { invalid, line: rangeLine } = rangeLines(t, rangeProblems(form));

  return (
    <div class="view settings-view">
      <header class="view-head">
        <h1>{t("settings.title")}</h1>
        <div class="row">
          <Flash text={message} />
          <button class="btn btn-primary" data-action="save-settings" onClick={() => void save()}>
            <Icon name="check" /> {t("settings.save")}
          </button>
        </div>
      </header>

      <section class="card" data-section="link">
        <h2>{t("quilm.title")}</h2>
        <p class={lv.linked ? "ok-line" : link?.reauth_required ? "warn-line" : "muted"} data-link-state>
          {t(lv.stateKey, lv.stateParams)}
        </p>
        <p class="muted">{t(lv.descriptionKey)}</p>
        <button class="btn btn-primary" data-action="link" disabled={linking} onClick={() => void doLink()}>
          {linking ? <><Spinner small /> {t("common.loading")}</> : t(lv.buttonKey)}
        </button>
      </section>

      <section class="card" data-section="backup">
        <h2>{t("backup.title")}</h2>
        <div class="field field-inline">
          <span>{t("backup.enabled")}</span>
          <Switch checked={backupEnabled(form)} label={t("backup.enabled")} onChange={(v) => field("config_backup_enabled", v)} />
        </div>
        {/* Nothing is backed up without a linked account: the promise waits for one. */}
        {link && !lv.linked
          ? <p class="warn-line" data-backup-waits>{t("settings.backup_needs_link")}</p>
          : <p class="muted">{t("backup.description")}</p>}
        {lv.linked && (
          <div class="row">
            <button class="btn" data-action="backup-now" disabled={backupBusy} onClick={() => void backupNow()}>
              <Icon name="upload" /> {t("backup.save_now")}
            </button>
            <button class="btn" data-action="restore" disabled={backupBusy} onClick={() => void restore()}>
              <Icon name="refresh" /> {t("backup.restore")}
            </button>
          </div>
        )}
      </section>

      <section class="card form" data-section="general">
        <h2>{t("settings.general")}</h2>
        <div class="field field-inline">
          <span>{t("settings.language")}</span>
          <LanguageManager onLanguage={(code) => field("language", code)} />
        </div>
        <div class="field field-inline">
          <span>{t("settings.start_with_os")}</span>
          <Switch checked={!!form.start_with_os} label={t("settings.start_with_os")} onChange={(v) => field("start_with_os", v)} />
        </div>
      </section>

      <section class="card form" data-section="sync">
        <h2>{t("settings.sync")}</h2>
        <div class="form-grid">
          <label class="field">
            <span>{t("settings.max_workers")}</span>
            <input type="number" name="max_workers" min={1} max={16} value={numberShown(form.max_workers)}
              aria-invalid={invalid("max_workers")} onInput={(e) => field("max_workers", numberField(inputValue(e)))} />
            {rangeLine("max_workers")}
            <span class="hint" data-restart-note>{t("settings.applies_at_next_start")}</span>
          </label>
          <label class="field">
            <span>{t("settings.debounce_ms")}</span>
            <input type="number" name="debounce_ms" min={500} max={30000} step={500} value={numberShown(form.debounce_ms)}
              aria-invalid={invalid("debounce_ms")} onInput={(e) => field("debounce_ms", numberField(inputValue(e)))} />
            {rangeLine("debounce_ms")}
          </label>
          <label class="field">
            <span>{t("settings.bandwidth_limit")}</span>
            <select name="bandwidth_limit_kbps" value={String(form.bandwidth_limit_kbps)}
              onChange={(e) => field("bandwidth_limit_kbps", Number(inputValue(e)))}>
              {!BANDWIDTH_CHOICES.some((c) => c.value === form.bandwidth_limit_kbps) && (
                <option value={String(form.bandwidth_limit_kbps)}>{form.bandwidth_limit_kbps} KB/s</option>
              )}
              {BANDWIDTH_CHOICES.map((c) => <option key={c.value} value={String(c.value)}>{c.key ? t(c.key) : c.label}</option>)}
            </select>
            {rangeLine("bandwidth_limit_kbps")}
            <span class="hint" data-restart-note>{t("settings.applies_at_next_start")}</span>
          </label>
        </div>
      </section>

      <section class="card" data-section="notifications">
        <h2>{t("settings.notifications")}</h2>
        <div class="segmented">
          {NOTIFICATION_LEVELS.map(([level, key]) => (
            <button key={level} class={form.notification_level === level ? "seg active" : "seg"} data-level={level}
              onClick={() => field("notification_level", level)}>
              {t(key)}
            </button>
          ))}
        </div>
      </section>

      <section class="card danger-zone" data-section="danger">
        <h2>{t("settings.danger_zone")}</h2>
        <div class="row between">
          <div>
            <strong>{t("settings.hard_reset")}</strong>
            <p class="muted">{t("settings.hard_reset_desc")}</p>
          </div>
          <button class="btn btn-danger" data-action="open-reset" onClick={() => setResetOpen(true)}>{t("settings.btn_reset")}</button>
        </div>
      </section>

      {resetOpen && (
        <Modal title={t("settings.hard_reset")}>
          <p class="error-line">{t("settings.hard_reset_warning")}</p>
          <label class="field">
            <span>{t("settings.type_reset_to_confirm")}</span>
            <input name="reset_confirm" placeholder={RESET_WORD} autocomplete="off" value={resetText} disabled={resetting}
              onInput={(e) => setResetText(inputValue(e))} />
          </label>
          {resetting && <p class="muted"><Spinner small /> {t("settings.resetting")}</p>}
          <div class="modal-actions">
            <button class="btn" disabled={resetting} onClick={closeReset}>{t("common.cancel")}</button>
            <button class="btn btn-danger" data-action="hard-reset" disabled={!resetAllowed(resetText) || resetting} onClick={() => void hardReset()}>
              {t("settings.btn_reset")}
            </button>
          </div>
        </Modal>
      )}
      {backup && <BackupRestoreDialog backup={backup} onClose={() => setBackup(null)} reload={reload} />}
      {conflict && (
        <SessionConflictDialog
          conflict={conflict}
          lastSeen={conflict.last_seen}
          forceKey="quilm.session_conflict.force_login"
          onCancel={() => setConflict(null)}
          onForce={doForce}
        />
      )}
    </div>
  );
}

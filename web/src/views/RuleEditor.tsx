// Editing one rule; only storage pools can be chosen as destinations.
import { useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { rangeLines } from "../components/ranges";
import { Flash, Switch, useTimers } from "../components/ui";
import { useT } from "../i18n/useT";
import { errorText, pickFolder } from "../lib/bridge";
import { ruleFolderError } from "../lib/errors";
import { client } from "../lib/client";
import { numberField, numberShown } from "../lib/numbers";
import {
  canSave, CONFLICT_STRATEGIES, dailyTime, intervalProblems, isJbodSelected, memberPlaces, minutesShown, ruleToSave,
  setJbodPath, setJbodSelected, setProposedSource, STRATEGIES, SYNC_MODES,
} from "../lib/rules";
import type { JbodInfo, SyncRule } from "../lib/types";

export function RuleEditor(props: {
  rule: SyncRule;
  jbods: JbodInfo[];
  message: string;
  flash: (text: string, ms: number) => void;
  onSaved: () => Promise<void>;
  onBack: () => void;
}) {
  const t = useT();
  const later = useTimers();
  const [rule, setRule] = useState<SyncRule>(props.rule);
  const [saving, setSaving] = useState(false);
  const isNew = !props.rule.id;
  const set = (patch: Partial<SyncRule>) => setRule((r) => ({ ...r, ...patch }));
  // A saved rule's cloud folder already holds its files: only a new rule's
  // proposal follows its folder.
  const setSource = (path: string) =>
    setRule((r) => (isNew ? setProposedSource(r, path) : { ...r, source_path: path }));

  const browse = async () => {
    try {
      const folder = await pickFolder(t("rules.browse"));
      if (folder) setSource(folder);
    } catch (e) {
      alert("Error opening native folder dialog:\n" + errorText(e));
    }
  };

  const save = async () => {
    if (!canSave(rule)) {
      props.flash("✗ " + t("common.error"), 3000);
      return;
    }
    // Minutes out of their range, or left empty, are named in the page's words; nothing is sent.
    const wrong = intervalProblems(rule);
    if (wrong.length > 0) {
      props.flash("✗ " + rangeLines(t, wrong).all(), 0);
      return;
    }
    setSaving(true);
    try {
      await client.saveSyncRule(ruleToSave(rule));
      props.flash("✓ Rule saved!", 0);
      await props.onSaved();
      later(props.onBack, 800);
    } catch (e) {
      const text = errorText(e);
      const folder = ruleFolderError(text);
      props.flash("✗ " + (folder ? t(folder.key, folder.params) : t("common.error") + ": " + text), 0);
    } finally {
      setSaving(false);
    }
  };

  const minutes = rangeLines(t, intervalProblems(rule));

  return (
    <div class="view editor">
      <header class="view-head">
        <button class="icon-btn" title={t("common.back")} data-action="back" onClick={props.onBack}><Icon name="back" /></button>
        <h1>{t(isNew ? "rules.add_rule" : "rules.edit_rule")}</h1>
      </header>
      <Flash text={props.message} />

      <div class="card form">
        <label class="field">
          <span>{t("rules.name")}</span>
          <input name="name" value={rule.name} onInput={(e) => set({ name: (e.currentTarget as HTMLInputElement).value })} />
        </label>

        <div class="field">
          <span>{t("rules.source_folder")}</span>
          <div class="row">
            <input name="source_path" class="grow" value={rule.source_path}
              onInput={(e) => setSource((e.currentTarget as HTMLInputElement).value)} />
            <button class="btn" type="button" data-action="browse" onClick={() => void browse()}>
              <Icon name="folder" /> {t("rules.browse")}
            </button>
          </div>
        </div>

        <div class="field">
          <span>{t("rules.sync_mode")}</span>
          <div class="segmented">
            {SYNC_MODES.map((m) => (
              <button key={m} type="button" class={rule.sync_mode === m ? "seg active" : "seg"} data-mode={m}
                onClick={() => set({ sync_mode: m })}>{m}</button>
            ))}
          </div>
        </div>

        {rule.sync_mode === "scheduled" && (() => {
          const time = dailyTime(rule.cron_expression);
          return (
            <p class="hint" data-daily-hint>
              {time ? t("rules.daily_hint", { time }) : t("rules.mode_daily_unreadable", { expression: rule.cron_expression ?? "" })}
            </p>
          );
        })()}

        {rule.sync_mode === "interval" && (
          <label class="field">
            <span>{t("rules.interval_minutes")}</span>
            <input type="number" min={1} name="interval_minutes" value={numberShown(minutesShown(rule))}
              aria-invalid={minutes.invalid("interval_minutes")}
              onInput={(e) => set({ interval_minutes: numberField((e.currentTarget as HTMLInputElement).value) })} />
            {minutes.line("interval_minutes")}
          </label>
        )}

        <label class="field">
          <span>{t("rules.strategy")}</span>
          <select name="strategy" value={rule.strategy} onChange={(e) => set({ strategy: (e.currentTarget as HTMLSelectElement).value })}>
            {STRATEGIES.map((s) => <option key={s} value={s}>{t(`rules.strategy_${s}`)}</option>)}
          </select>
        </label>

        <div class="field">
          <span>{t("rules.targets_selected", { count: rule.targets.length })}</span>
          {props.jbods.length === 0 ? (
            <p class="muted" data-empty="pools">{t("rules.no_pools")}</p>
          ) : (
            <ul class="destinations">
              {props.jbods.map((j) => {
                const on = isJbodSelected(rule, j.id);
                const target = rule.targets.find((x) => x.jbod_id === j.id);
                return (
                  <li key={j.id} data-jbod={j.id}>
                    <label class="check">
                      <input type="checkbox" checked={on}
                        onChange={(e) => setRule((r) => setJbodSelected(r, j, (e.currentTarget as HTMLInputElement).checked))} />
                      <strong>{j.name}</strong>
                      <span class="muted">({j.members.length} accounts)</span>
                    </label>
                    {on && target && (
                      <input class="remote-path" value={target.remote_path} aria-label={t("rules.remote_path")}
                        onInput={(e) => setRule((r) => setJbodPath(r, j.id, (e.currentTarget as HTMLInputElement).value))} />
                    )}
                    {on && target && j.members.length > 0 && (
                      <div class="member-places" data-places={j.id}>
                        <span class="hint">{t("rules.member_places")}</span>
                        <ul>
                          {memberPlaces(j, target.remote_path).map((m) => (
                            <li key={m.remote} data-member={m.remote}>
                              <code>{m.place}</code>
                              {m.note && <span class="warn-line" data-place-note>{t(m.note.key, m.note.params)}</span>}
                            </li>
                          ))}
                        </ul>
                      </div>
                    )}
                  </li>
                );
              })}
            </ul>
          )}
          <p class="hint">{t("rules.jbod_hint")}</p>
        </div>

        <div class="field field-inline">
          <span>{t("rules.encryption")}</span>
          <Switch checked={rule.encryption_enabled} label={t("rules.encryption")} onChange={(v) => set({ encryption_enabled: v })} />
          <p class="hint">{t("rules.encryption_hint")}</p>
        </div>

        <label class="field">
          <span>{t("rules.conflict_strategy")}</span>
          <select name="conflict_strategy" value={rule.conflict_strategy}
            onChange={(e) => set({ conflict_strategy: (e.currentTarget as HTMLSelectElement).value })}>
            {CONFLICT_STRATEGIES.map((s) => <option key={s} value={s}>{t(`rules.conflict_${s}`)}</option>)}
          </select>
          <p class="hint">{t("rules.conflict_hint")}</p>
        </label>

        <div class="row end">
          <button class="btn" onClick={props.onBack}>{t("common.cancel")}</button>
          <button class="btn btn-primary" disabled={saving} data-action="save" onClick={() => void save()}>
            {saving ? t("common.loading") : t("common.save")}
          </button>
        </div>
      </div>
    </div>
  );
}

// The list of sync rules and the way into the editor.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { Flash, Spinner, Switch, useFlash } from "../components/ui";
import { useT } from "../i18n/useT";
import { errorText } from "../lib/bridge";
import { client } from "../lib/client";
import { copyRule, modeLabel, newRule } from "../lib/rules";
import type { JbodInfo, RuleFolderState, SyncRule } from "../lib/types";
import { RuleEditor } from "./RuleEditor";

export function SyncRulesView() {
  const t = useT();
  const [rules, setRules] = useState<SyncRule[]>([]);
  const [jbods, setJbods] = useState<JbodInfo[]>([]);
  const [folders, setFolders] = useState<RuleFolderState[]>([]);
  const [loading, setLoading] = useState(true);
  const [editing, setEditing] = useState<SyncRule | null>(null);
  const [message, flash, clearFlash] = useFlash();

  const reload = async () => {
    setLoading(true);
    await Promise.all([
      client.getSyncRules().then(setRules).catch((e) => console.error("Error cargando reglas:", e)),
      // The editor names the pools and counts their members: no member is asked for its space.
      client.getJbods(false).then(setJbods).catch((e) => console.error("Error cargando pools:", e)),
      client.getRuleFolderStates().then(setFolders).catch((e) => console.error("Error cargando carpetas:", e)),
    ]);
    setLoading(false);
  };

  useEffect(() => { void reload(); }, []);

  const toggle = async (rule: SyncRule) => {
    try {
      await client.saveSyncRule({ ...rule, enabled: !rule.enabled });
      await reload();
    } catch (e) {
      alert("Error: " + errorText(e));
    }
  };

  const remove = async (rule: SyncRule) => {
    if (!confirm(t("rules.confirm_delete"))) return;
    try {
      await client.deleteSyncRule(rule.id);
      await reload();
    } catch (e) {
      console.error("Error borrando la regla:", e);
    }
  };

  if (editing) {
    return (
      <RuleEditor
        rule={editing}
        jbods={jbods}
        message={message}
        flash={flash}
        onSaved={reload}
        onBack={() => { clearFlash(); setEditing(null); }}
      />
    );
  }

  return (
    <div class="view">
      <header class="view-head">
        <h1>{t("rules.title")} {loading && <Spinner small />}</h1>
        <button class="btn btn-primary" data-action="add-rule" onClick={() => setEditing(newRule())}>
          <Icon name="plus" /> {t("rules.add_rule")}
        </button>
      </header>
      <Flash text={message} />
      {rules.length === 0 ? (
        <div class="card empty-state">
          <h2>{t("dashboard.no_rules")}</h2>
          <p class="muted">{t("dashboard.no_rules_desc")}</p>
          <button class="btn btn-primary" onClick={() => setEditing(newRule())}>{t("dashboard.setup_first_rule")}</button>
        </div>
      ) : (
        <div class="rule-list">
          {rules.map((r) => {
            const mode = modeLabel(r);
            const replaced = folders.find((f) => f.rule_id === r.id && f.replaced);
            const unmirrored = folders.find((f) => f.rule_id === r.id && (f.unmirrored ?? 0) > 0);
            return (
              <div key={r.id} class="card rule-card" data-rule={r.id} onClick={() => setEditing(copyRule(r))}>
                <div class="rule-main">
                  <div class="rule-title">
                    <strong>{r.name}</strong>
                    {r.encryption_enabled && <span title={t("rules.encryption")}><Icon name="lock" size={14} /></span>}
                    <span class={r.enabled ? "badge badge-on" : "badge badge-off"}>
                      {t(r.enabled ? "common.active" : "common.disabled")}
                    </span>
                    {r.source_available === false && (
                      <span class="badge badge-warn" data-folder-missing>{t("rules.folder_missing")}</span>
                    )}
                  </div>
                  <div class="rule-meta muted">
                    <span>{mode.key ? t(mode.key, mode.params) : mode.raw}</span>
                    <span>· {r.targets.length} {t("rules.targets").toLowerCase()}</span>
                  </div>
                  <div class="rule-path"><Icon name="folder" size={14} /> {r.source_path}</div>
                  {r.source_available === false && r.enabled && (
                    <div class="muted small" data-folder-wait>{t("rules.folder_missing_wait")}</div>
                  )}
                  {replaced && (
                    <div class="rule-warning" data-folder-replaced={r.id}>
                      {t("rules.folder_replaced", { folder: replaced.folder, sent_from: replaced.sent_from })}
                    </div>
                  )}
                  {unmirrored && (
                    <div class="rule-warning" data-folder-unmirrored={r.id}>
                      {t("rules.folder_unmirrored", { files: unmirrored.unmirrored })}
                    </div>
                  )}
                </div>
                <div class="rule-actions" onClick={(e) => e.stopPropagation()}>
                  <Switch checked={r.enabled} label={t("rules.enabled")} onChange={() => void toggle(r)} />
                  <button class="icon-btn danger" title={t("common.delete")} onClick={() => void remove(r)}>
                    <Icon name="trash" />
                  </button>
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

// The frame: start-up steps, sidebar navigation, update check and the dialogs over every view.
import { useEffect, useRef, useState } from "preact/hooks";
import { i18n, switchLanguage } from "../i18n";
import { useT } from "../i18n/useT";
import { errorText } from "../lib/bridge";
import { client } from "../lib/client";
import { linkErrorKey, parseSessionConflict, updateErrorText, type SessionConflict } from "../lib/errors";
import { deviceId } from "../lib/ids";
import type { DesktopUpdateState } from "../lib/types";
import { checkFailure, latestLabel, shouldOpenPopup, updateButton } from "../lib/update";
import { shouldShowWizard } from "../lib/wizard";
import { CloudClusterView } from "../views/CloudClusterView";
import { DashboardView } from "../views/DashboardView";
import { HandshakeModal } from "../views/HandshakeModal";
import { InboxConfig } from "../views/InboxConfig";
import { AiSettingsView } from "../views/AiSettingsView";
import { SettingsView } from "../views/SettingsView";
import { SyncRulesView } from "../views/SyncRulesView";
import { AssistantChat } from "./AssistantChat";
import { HelpDialog } from "./HelpDialog";
import { Icon } from "./icons";
import { RelinkDialog, SessionConflictDialog } from "./LinkDialogs";
import { SetupWizard } from "./SetupWizard";
import { Spinner } from "./ui";
import { UpdatePopup } from "./UpdatePopup";

export const NAV = ["dashboard", "rules", "cluster", "inbox", "ai", "settings"] as const;
type ViewId = (typeof NAV)[number];

export const UPDATE_INTERVAL_MS = 86_400_000;

const loadTable = (code: string) => client.readTranslationFile(code);

function View({ id }: { id: ViewId }) {
  switch (id) {
    case "dashboard": return <DashboardView />;
    case "rules": return <SyncRulesView />;
    case "cluster": return <CloudClusterView />;
    case "inbox": return <InboxConfig />;
    case "ai": return <AiSettingsView />;
    case "settings": return <SettingsView />;
  }
}

export function AppShell() {
  const t = useT();
  const [view, setView] = useState<{ id: ViewId; n: number }>({ id: "dashboard", n: 0 });
  const [collapsed, setCollapsed] = useState(false);
  const [wizard, setWizard] = useState(false);
  const [wizardDecided, setWizardDecided] = useState(false);
  const [linkChecked, setLinkChecked] = useState(false);
  const [update, setUpdate] = useState<DesktopUpdateState | null>(null);
  const updateRef = useRef<DesktopUpdateState | null>(null);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [popup, setPopup] = useState(false);
  const [relink, setRelink] = useState(false);
  const [conflict, setConflict] = useState<SessionConflict | null>(null);
  const [help, setHelp] = useState(false);

  const check = async (force: boolean) => {
    setChecking(true);
    try {
      const next = await client.checkDesktopUpdate(force);
      const prev = updateRef.current;
      updateRef.current = next;
      setUpdate(next);
      const failure = checkFailure(next);
      if (shouldOpenPopup(prev, next)) setPopup(true);
      // A check that could not read the manifest says so, never that this is the latest version.
      else if (force && failure) alert(t(failure.key, failure.params));
      else if (force && !next.update_available) alert(t("updates.no_updates_available"));
    } catch (e) {
      if (force) {
        const m = updateErrorText(errorText(e), "check");
        alert(t(m.key, m.params));
      }
    } finally {
      setChecking(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    try {
      await client.installDesktopUpdate();
    } catch (e) {
      const m = updateErrorText(errorText(e));
      alert(t(m.key, m.params));
      setInstalling(false);
    }
  };

  useEffect(() => {
    client.getSettings()
      .then((s) => {
        if (s.language && s.language !== i18n.language) return switchLanguage(s.language, loadTable);
      })
      .catch(() => {});

    shouldShowWizard(client).then(setWizard).finally(() => setWizardDecided(true));

    client.quilmStatus()
      .then((s) => { if (s.reauth_required) setRelink(true); })
      .catch((e) => console.error("Error comprobando la vinculación:", e))
      .finally(() => setLinkChecked(true));

    let alive = true;
    client.getDesktopUpdateState()
      .then((s) => { updateRef.current = s; setUpdate(s); })
      .catch((e) => console.error("Error leyendo el estado de actualización:", e))
      .finally(() => { if (alive) void check(false); });
    const timer = setInterval(() => void check(false), UPDATE_INTERVAL_MS);
    return () => { alive = false; clearInterval(timer); };
  }, []);

  const doRelink = async () => {
    const id = deviceId();
    try {
      await client.quilmAuthorize(id);
      await client.quilmStatus();
      setRelink(false);
    } catch (e) {
      const text = errorText(e);
      const c = parseSessionConflict(text);
      if (c) setConflict(c);
      else alert(t(linkErrorKey(text)));
    }
  };

  const forceRelink = async () => {
    try {
      await client.quilmAuthorizeForce(deviceId());
      await client.quilmStatus();
      setConflict(null);
      setRelink(false);
    } catch (e) {
      alert(t(linkErrorKey(errorText(e))));
    }
  };

  if (!wizardDecided || !linkChecked) {
    return (
      <div class="loading-screen">
        <Spinner />
        <p>{t("quilm.startup_checking")}</p>
      </div>
    );
  }

  const btn = updateButton(update, checking, installing);
  const onUpdateButton = () => {
    if (btn.action === "install") void install();
    else if (btn.action === "check") void check(true);
  };

  return (
    <div class={collapsed ? "app collapsed" : "app"}>
      <aside class="sidebar">
        <div class="sidebar-head">
          {!collapsed && <span class="brand"><img src="/favicon.svg" alt="" width="26" height="26" /> {t("app.name")}</span>}
          <button class="icon-btn" title={t(collapsed ? "nav.expand" : "nav.collapse")} onClick={() => setCollapsed(!collapsed)}>
            <Icon name={collapsed ? "expand" : "collapse"} />
          </button>
        </div>
        <nav class="nav">
          {NAV.map((id) => (
            <button
              key={id}
              class={view.id === id ? "nav-item active" : "nav-item"}
              title={t(`nav.${id}`)}
              data-nav={id}
              onClick={() => setView({ id, n: view.n + 1 })}
            >
              <Icon name={id} size={20} />
              {!collapsed && <span>{t(`nav.${id}`)}</span>}
            </button>
          ))}
        </nav>
        <div class="sidebar-foot">
          {!collapsed && <span class="version">{update?.local_label || t("updates.version_loading")}</span>}
          <button
            class={update?.update_available ? "icon-btn update-available" : btn.failure ? "icon-btn update-failed" : "icon-btn"}
            title={btn.failure ? t(btn.tooltipKey, { reason: t(btn.failure.key, btn.failure.params) }) : t(btn.tooltipKey, btn.tooltipParams)}
            data-action="update"
            aria-busy={btn.busy}
            onClick={onUpdateButton}
          >
            {btn.busy ? <Spinner small /> : <Icon name="update" />}
          </button>
          <button class="icon-btn" title={t("help.title")} onClick={() => setHelp(true)}><Icon name="help" /></button>
        </div>
      </aside>
      <main class="content">
        <View key={`${view.id}-${view.n}`} id={view.id} />
      </main>

      <AssistantChat />
      <HandshakeModal />
      {help && <HelpDialog onClose={() => setHelp(false)} />}
      {popup && (
        <UpdatePopup
          version={latestLabel(update)}
          installing={installing}
          onLater={() => setPopup(false)}
          onInstall={() => { setPopup(false); void install(); }}
        />
      )}
      {relink && !conflict && <RelinkDialog onCancel={() => setRelink(false)} onRelink={doRelink} />}
      {conflict && (
        <SessionConflictDialog
          conflict={conflict}
          lastSeen={conflict.last_seen}
          forceKey="quilm.session_conflict.force_login"
          onCancel={() => setConflict(null)}
          onForce={forceRelink}
        />
      )}
      {wizard && <SetupWizard onClose={() => setWizard(false)} />}
    </div>
  );
}

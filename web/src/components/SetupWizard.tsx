// First-run wizard: rclone check, account link, a first cloud account; closing stores completion.
import { useRef, useState } from "preact/hooks";
import { i18n, switchLanguage } from "../i18n";
import { EMBEDDED } from "../i18n/languages";
import { useT } from "../i18n/useT";
import { errorText } from "../lib/bridge";
import { client } from "../lib/client";
import { parseSessionConflict, type SessionConflict } from "../lib/errors";
import { wizardDeviceId } from "../lib/ids";
import { RCLONE_DOWNLOAD_URL } from "../lib/links";
import { offeredProviders } from "../lib/views";
import {
  afterLinkSkip, classifyLinkFailure, UNPARSED_CONFLICT_TEXT, WIZARD_PROVIDERS, WIZARD_STEPS, type WizardStep,
} from "../lib/wizard";
import { Icon } from "./icons";
import { SessionConflictDialog } from "./LinkDialogs";
import { Spinner, useTimers } from "./ui";

type Rclone = { state: "checking" | "ok" | "missing"; text: string };

function localDateTime(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

export function SetupWizard({ onClose }: { onClose: () => void }) {
  const t = useT();
  const later = useTimers();
  const [step, setStep] = useState<WizardStep>("welcome");
  const [rclone, setRclone] = useState<Rclone>({ state: "checking", text: "" });
  const [linkBusy, setLinkBusy] = useState(false);
  const [linkError, setLinkError] = useState<string | null>(null);
  const [email, setEmail] = useState<string | null>(null);
  const [question, setQuestion] = useState(false);
  const [conflict, setConflict] = useState<SessionConflict | null>(null);
  const [driveBusy, setDriveBusy] = useState(false);
  const [driveAdded, setDriveAdded] = useState(false);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [backends, setBackends] = useState<string[] | null>(null);
  // A sign-in waits up to minutes for a browser; skipping it is always possible, and what it
  // brings later acts only while the wizard still shows the step it was started from.
  const stepNow = useRef(step);
  stepNow.current = step;
  const closed = useRef(false);
  const stillOn = (s: WizardStep) => !closed.current && stepNow.current === s;

  const finish = async () => {
    closed.current = true;
    onClose();
    try {
      const s = await client.getSettings();
      await client.saveSettings({ ...s, wizard_completed: true });
    } catch (e) {
      console.error("Error guardando el fin del asistente:", e);
    }
  };

  const chooseLanguage = async (code: string) => {
    await switchLanguage(code, (c) => client.readTranslationFile(c));
    try {
      const s = await client.getSettings();
      await client.saveSettings({ ...s, language: code });
    } catch (e) {
      console.error("Error guardando el idioma:", e);
    }
  };

  const checkRclone = async () => {
    setRclone({ state: "checking", text: "" });
    try {
      const text = await client.checkRclone();
      setRclone({ state: "ok", text: String(text) });
      // The cloud step offers only the providers this rclone has.
      client.listRcloneBackends().then(setBackends).catch((e) => console.error("Error leyendo los proveedores de rclone:", e));
      later(() => setStep((s) => (s === "rclone" ? "link" : s)), 800);
    } catch (e) {
      setRclone({ state: "missing", text: errorText(e) });
    }
  };

  const afterAuthorize = async () => {
    const st = await client.quilmStatus();
    if (st.linked) {
      setEmail(st.email ?? "");
      setQuestion(true);
    }
  };

  const connect = async () => {
    setLinkBusy(true);
    setLinkError(null);
    try {
      await client.quilmAuthorize(wizardDeviceId());
      if (stillOn("link")) await afterAuthorize();
    } catch (e) {
      if (!stillOn("link")) return console.warn("Vinculación abandonada:", e);
      const f = classifyLinkFailure(errorText(e), parseSessionConflict);
      if (f.kind === "conflict") setConflict({ email: f.email, device: f.device, last_seen: f.last_seen });
      else setLinkError(f.kind === "conflict_unparsed" ? UNPARSED_CONFLICT_TEXT : f.text);
    } finally {
      setLinkBusy(false);
    }
  };

  const forceConnect = async () => {
    try {
      await client.quilmAuthorizeForce(wizardDeviceId());
      setConflict(null);
      await afterAuthorize();
    } catch (e) {
      setConflict(null);
      setLinkError(errorText(e));
    }
  };

  const addDrive = async () => {
    const tokens = await client.authorizeGoogleDrive();
    await client.addCloudAccount("drive", undefined, tokens);
  };

  const useAsStorage = async () => {
    setDriveBusy(true);
    try {
      await addDrive();
      setDriveAdded(true);
    } catch (e) {
      if (stillOn("link")) alert(`${t("common.error")}: ${errorText(e)}`);
      else console.warn("Google Drive abandonado:", e);
    } finally {
      setDriveBusy(false);
      if (stillOn("link")) {
        setQuestion(false);
        setStep("folder");
      }
    }
  };

  const addProvider = async (id: string) => {
    setConnecting(id);
    try {
      if (id === "drive") await addDrive();
      else await client.addCloudAccount(id);
      if (id === "drive") setDriveAdded(true);
      later(() => setStep((s) => (s === "cloud" ? "folder" : s)), 500);
    } catch (e) {
      if (stillOn("cloud")) alert(`${t("common.error")}: ${errorText(e)}`);
      else console.warn("Cuenta abandonada:", e);
    } finally {
      setConnecting(null);
    }
  };

  const index = WIZARD_STEPS.indexOf(step);

  return (
    <div class="wizard" data-step={step}>
      <header class="wizard-head">
        <span class="brand"><img src="/favicon.svg" alt="" width="26" height="26" /> {t("wizard.title")}</span>
        <select
          class="lang-select"
          aria-label={t("wizard.language")}
          value={EMBEDDED.some((l) => l.code === i18n.language) ? i18n.language : "en"}
          onChange={(e) => void chooseLanguage((e.currentTarget as HTMLSelectElement).value)}
        >
          {EMBEDDED.map((l) => <option key={l.code} value={l.code}>{l.native}</option>)}
        </select>
        <button class="icon-btn" title={t("common.close")} data-action="close-wizard" onClick={() => void finish()}>
          <Icon name="close" />
        </button>
      </header>

      <ol class="steps">
        {WIZARD_STEPS.map((s, i) => (
          <li key={s} class={i < index ? "done" : i === index ? "current" : ""}>
            <span class="step-dot">{i < index ? "✓" : i + 1}</span>
            <span class="step-name">{t(`wizard.step_${s}`)}</span>
          </li>
        ))}
      </ol>

      <section class="wizard-body card">
        {step === "welcome" && (
          <>
            <img class="wizard-logo" src="/logo.png" alt="" width="102" height="102" />
            <h2>{t("wizard.welcome_title")}</h2>
            <p>{t("wizard.welcome_desc")}</p>
            <button class="btn btn-primary" data-action="start" onClick={() => { setStep("rclone"); void checkRclone(); }}>
              {t("wizard.start")}
            </button>
          </>
        )}

        {step === "rclone" && (
          <>
            <h2>{t("wizard.rclone_title")}</h2>
            {rclone.state === "checking" && <p><Spinner small /> {t("wizard.rclone_checking")}</p>}
            {rclone.state === "ok" && (
              <p class="ok-line"><Icon name="check" /> {t("wizard.rclone_ok")} <code>{rclone.text}</code></p>
            )}
            {rclone.state === "missing" && (
              <>
                <p class="error-line">{t("wizard.rclone_missing")}</p>
                <div class="row">
                  <a class="btn" href={RCLONE_DOWNLOAD_URL} target="_blank" rel="noopener noreferrer">{t("wizard.download_rclone")}</a>
                  <button class="btn btn-primary" onClick={() => void checkRclone()}>{t("wizard.retry")}</button>
                </div>
              </>
            )}
          </>
        )}

        {step === "link" && !question && (
          <>
            <h2>{t("wizard.quilm_title")}</h2>
            <p>{t("wizard.quilm_desc")}</p>
            {linkError && <p class="error-line">{linkError}</p>}
            <div class="row">
              <button class="btn btn-primary" disabled={linkBusy} data-action="link" onClick={() => void connect()}>
                {linkBusy && <Spinner small />} {t(linkError ? "wizard.retry" : "wizard.quilm_connect")}
              </button>
              <button class="btn btn-ghost" data-action="skip" onClick={() => setStep(afterLinkSkip(driveAdded))}>
                {t("wizard.skip_for_now")}
              </button>
            </div>
          </>
        )}

        {step === "link" && question && (
          <>
            <p class="ok-line"><Icon name="check" /> {t("wizard.quilm_linked", { email: email ?? "" })}</p>
            <h2>{t("wizard.use_as_cluster_title")}</h2>
            <p>{t("wizard.use_as_cluster_desc")}</p>
            <div class="row">
              <button class="btn" data-action="quilm-only" onClick={() => { setQuestion(false); setStep("cloud"); }}>
                {t("wizard.btn_quilm_only")}
              </button>
              <button class="btn btn-primary" disabled={driveBusy} data-action="use-as-storage" onClick={() => void useAsStorage()}>
                {driveBusy && <Spinner small />} {t("wizard.btn_use_as_cluster")}
              </button>
            </div>
          </>
        )}

        {step === "cloud" && (
          <>
            <h2>{t("wizard.cloud_title")}</h2>
            <p>{t("wizard.cloud_desc")}</p>
            <div class="provider-grid">
              {offeredProviders(WIZARD_PROVIDERS, backends).map((p) => (
                <button key={p.id} class="btn provider-btn" disabled={connecting !== null} data-provider={p.id}
                  onClick={() => void addProvider(p.id)}>
                  {connecting === p.id ? <Spinner small /> : <Icon name="cluster" />} {p.name}
                </button>
              ))}
            </div>
            <button class="btn btn-ghost" data-action="skip" onClick={() => setStep("folder")}>
              {t("wizard.skip_for_now")}
            </button>
          </>
        )}

        {step === "folder" && (
          <>
            <h2>{t("wizard.folder_title")}</h2>
            <p>{t("wizard.folder_desc")}</p>
            <button class="btn btn-primary" data-action="continue" onClick={() => setStep("done")}>{t("wizard.continue")}</button>
          </>
        )}

        {step === "done" && (
          <>
            <h2>{t("wizard.done_title")}</h2>
            <p>{t("wizard.done_desc")}</p>
            <button class="btn btn-primary" data-action="finish" onClick={() => void finish()}>{t("wizard.go_dashboard")}</button>
          </>
        )}
      </section>

      {conflict && (
        <SessionConflictDialog
          conflict={conflict}
          lastSeen={localDateTime(conflict.last_seen)}
          forceKey="quilm.session_conflict.force_btn"
          onCancel={() => setConflict(null)}
          onForce={forceConnect}
        />
      )}
    </div>
  );
}

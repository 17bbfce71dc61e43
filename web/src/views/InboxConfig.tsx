// The Telegram inbox: bot token, the linked device and the bot's picture.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { useTimers } from "../components/ui";
import { useT } from "../i18n/useT";
import { errorText, listen } from "../lib/bridge";
import { client } from "../lib/client";
import type { TelegramAuthRequest, TelegramBotStatus } from "../lib/types";
import { botStatusText, isMalformedTokenRefusal } from "../lib/views";

export const BOT_COMMANDS = ["status", "pause", "resume", "force", "space", "help"] as const;
/** How often the view asks what the bot does while it is open. */
export const BOT_STATUS_POLL_MS = 3000;

export function InboxConfig() {
  const t = useT();
  const later = useTimers();
  const [token, setToken] = useState("");
  const [bot, setBot] = useState<TelegramBotStatus | null>(null);
  const [storedToken, setStoredToken] = useState(false);
  const [linked, setLinked] = useState(0);
  const [request, setRequest] = useState<TelegramAuthRequest | null>(null);
  const [saved, setSaved] = useState(false);
  // Why the typed token was not stored, in the page's words.
  const [refusal, setRefusal] = useState<string | null>(null);

  useEffect(() => {
    client.getSettings()
      .then((s) => {
        // What was typed while the settings were read stays.
        setToken((typed) => typed || (s.telegram_bot_token ?? ""));
        setStoredToken(Boolean(s.telegram_bot_token));
        setLinked((s.telegram_allowed_ids ?? []).length);
        if (s.telegram_bot_token) {
          client.startTelegramBot().then(setBot).catch((e) => console.error("Error arrancando el bot:", e));
        }
      })
      .catch((e) => console.error("Error leyendo ajustes:", e));
    // The bot can connect, lose Telegram or stop at any time: the view follows it.
    const poll = setInterval(() => {
      client.getTelegramBotStatus().then(setBot).catch((e) => console.error("Error leyendo el estado del bot:", e));
    }, BOT_STATUS_POLL_MS);
    const unlisten = listen("telegram_auth_request", (p: TelegramAuthRequest) => setRequest(p));
    return () => {
      clearInterval(poll);
      unlisten();
    };
  }, []);

  const showSaved = () => {
    setSaved(true);
    later(() => setSaved(false), 2500);
  };

  // The token is stored first, and only a token the bot can start with; then the bot is started
  // and the line under the token says what it does.
  const connectBot = async () => {
    setRefusal(null);
    try {
      const s = await client.getSettings();
      await client.saveSettings({ ...s, telegram_bot_token: token });
    } catch (e) {
      const text = errorText(e);
      if (isMalformedTokenRefusal(text)) setRefusal(t("inbox.token_malformed"));
      else alert(t("inbox.error_saving") + ": " + text);
      return;
    }
    setStoredToken(true);
    showSaved();
    try {
      setBot(await client.startTelegramBot());
    } catch (e) {
      // Saved all the same: the line follows what the bot does.
      console.error("Error arrancando el bot:", e);
      client.getTelegramBotStatus().then(setBot).catch(() => {});
    }
  };

  const disconnect = async () => {
    if (!confirm(t("inbox.disconnect_confirm"))) return;
    try {
      const s = await client.getSettings();
      await client.saveSettings({ ...s, telegram_bot_token: "", telegram_allowed_ids: [] });
      setToken("");
      setStoredToken(false);
      setLinked(0);
      setRequest(null);
      showSaved();
    } catch (e) {
      alert(t("inbox.error_saving") + ": " + errorText(e));
    }
  };

  const running = bot?.state === "running";
  // Started and trying: disconnecting is offered, the tick waits for Telegram's answer.
  const trying = bot?.state === "starting" || bot?.state === "connecting";
  const done = running || linked > 0 || request !== null;
  const active = done || trying;
  // What the bot does, said while a token is stored (a disconnected bot runs on until the program ends).
  const botLine = storedToken && bot ? botStatusText(bot) : null;
  const deviceDone = linked > 0 || request !== null;
  const deviceText = request
    ? `${request.first_name} - ${t("inbox.waiting_approval")}`
    : linked > 0 ? t("inbox.device_linked") : t("inbox.waiting_connection");

  return (
    <div class="view">
      <header class="view-head"><h1>{t("inbox.title")}</h1></header>
      <p class="muted">{t("inbox.description")}</p>

      <ol class="inbox-steps">
        <li class={done ? "card done" : "card"}>
          <h3><span class="step-dot">{done ? "✓" : 1}</span> {t("inbox.step_token")}</h3>
          <p class="muted">{t("inbox.step_token_desc")}</p>
          {botLine && (
            <p class={running ? "ok-line" : trying ? "warn-line" : "error-line"} data-bot-state={bot?.state}>
              {t(botLine.key, botLine.params)}
            </p>
          )}
          <div class="row">
            <input class="grow" type="password" name="bot_token" value={token} autocomplete="off"
              placeholder={t("inbox.token_placeholder")} aria-invalid={refusal !== null}
              onInput={(e) => { setToken((e.currentTarget as HTMLInputElement).value); setRefusal(null); }} />
            {active ? (
              <button class="btn btn-danger" onClick={() => void disconnect()}>{saved ? t("common.saved") : t("inbox.disconnect")}</button>
            ) : (
              <button class="btn btn-primary" disabled={token.trim() === ""} onClick={() => void connectBot()}>
                {saved ? t("common.saved") : t("common.connect")}
              </button>
            )}
          </div>
          {refusal && <p class="error-line" data-token-refused>{refusal}</p>}
        </li>
        <li class={deviceDone ? "card done" : "card"}>
          <h3><span class="step-dot">{deviceDone ? "✓" : 2}</span> {t("inbox.step_device")}</h3>
          <p>{deviceText}</p>
        </li>
        <li class="card">
          <h3><span class="step-dot">3</span> {t("inbox.step_logo")}</h3>
          <div class="row">
            <img class="inbox-logo" src="/logo.png" alt="Veltrimak" width="96" height="96" />
            <p class="muted">{t("inbox.logo_hint")}</p>
          </div>
        </li>
      </ol>

      <section class="card">
        <h2>{t("inbox.how_it_works")}</h2>
        <ol class="how">
          <li>{t("inbox.how_chat")}</li>
          <li>{t("inbox.how_classify")}</li>
          <li>{t("inbox.how_sync")}</li>
        </ol>
        <h3>{t("inbox.commands_title")}</h3>
        <ul class="bot-commands">
          {BOT_COMMANDS.map((c) => (
            <li key={c}><code>/{c}</code> <span class="muted">{t(`inbox.cmd_${c}`)}</span></li>
          ))}
        </ul>
        <p class="hint"><Icon name="help" size={14} /> {t("inbox.security_note")}</p>
      </section>
    </div>
  );
}

// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, mount, newCore, settle } from "./dom";

const core = vi.hoisted(() => ({ handlers: {}, calls: [] }) as import("./dom").MockCore);
vi.mock("../src/lib/bridge", async (orig) => (await import("./dom")).mockedBridge(core, await orig()));

const { i18n, setupI18n } = await import("../src/i18n");
const { InboxConfig, BOT_STATUS_POLL_MS } = await import("../src/views/InboxConfig");

type State = "stopped" | "starting" | "connecting" | "running" | "refused";
let bot: { state: State; username: string | null; error: string | null };
let settings: Record<string, unknown>;

beforeAll(async () => {
  localStorage.setItem("veltrimak_language", "en");
  await setupI18n(async () => null, "en-US");
  await i18n.changeLanguage("en");
});

beforeEach(() => {
  vi.useFakeTimers();
  Object.assign(core, newCore());
  bot = { state: "connecting", username: null, error: "getMe: Connection refused" };
  settings = { telegram_bot_token: "4242:abc", telegram_allowed_ids: [] };
  core.handlers = {
    get_settings: () => structuredClone(settings),
    save_settings: (a) => { settings = a.settings; },
    start_telegram_bot: () => structuredClone(bot),
    get_telegram_bot_status: () => structuredClone(bot),
  };
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("inbox view", () => {
  it("says whether the bot runs, and follows it while open", async () => {
    const v = mount(InboxConfig, {});
    await settle();
    const line = () => v.q("[data-bot-state]");
    const ticked = () => v.q(".inbox-steps > li").className.includes("done");
    expect(line().dataset.botState).toBe("connecting");
    expect(line().textContent).toBe("Not connected to Telegram yet (getMe: Connection refused); trying again.");
    expect(ticked()).toBe(false);
    // Still trying: it can be disconnected.
    expect(v.buttonByText("Disconnect")).toBeTruthy();

    bot = { state: "running", username: "viraz_bot", error: null };
    await settle(BOT_STATUS_POLL_MS);
    expect(line().textContent).toBe("Connected to Telegram as @viraz_bot.");
    expect(ticked()).toBe(true);

    bot = { state: "refused", username: null, error: "getUpdates: Unauthorized" };
    await settle(BOT_STATUS_POLL_MS);
    expect(line().dataset.botState).toBe("refused");
    expect(ticked()).toBe(false);
    expect(v.buttonByText("Connect")).toBeTruthy();

    const polls = callsOf(core, "get_telegram_bot_status").length;
    v.unmount();
    await settle(3 * BOT_STATUS_POLL_MS);
    expect(callsOf(core, "get_telegram_bot_status").length).toBe(polls);
  });

  it("says nothing of a bot without a stored token", async () => {
    settings.telegram_bot_token = "";
    bot = { state: "stopped", username: null, error: null };
    const v = mount(InboxConfig, {});
    await settle(BOT_STATUS_POLL_MS);
    expect(v.has("[data-bot-state]")).toBe(false);
    expect(callsOf(core, "start_telegram_bot")).toHaveLength(0);
  });
});

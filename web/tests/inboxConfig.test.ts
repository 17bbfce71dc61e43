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

  describe("connecting a token", () => {
    let alerts: string[];
    beforeEach(() => {
      settings.telegram_bot_token = "";
      bot = { state: "stopped", username: null, error: null };
      alerts = [];
      vi.stubGlobal("alert", (m: string) => alerts.push(m));
      // As the program saves: a token that is not of a token's form is refused, nothing stored.
      core.handlers.save_settings = (a) => {
        if (!/^[0-9]+:[A-Za-z0-9_-]+$/.test(a.settings.telegram_bot_token)) throw "Token de Telegram no válido";
        settings = a.settings;
      };
    });
    afterEach(() => vi.unstubAllGlobals());

    const connect = async (v: ReturnType<typeof mount>, typed: string) => {
      await v.type("input[name=bot_token]", typed);
      v.buttonByText("Connect").click();
      await settle();
    };

    it.each(["not-a-token", "4242:abc def", " 4242:abc"])("a token refused for its form (%j) is said so, stored nowhere, and starts nothing", async (typed) => {
      settings.telegram_bot_token = "77:stored";
      const v = mount(InboxConfig, {});
      await settle();
      const starts = callsOf(core, "start_telegram_bot").length;
      await connect(v, typed);
      expect(v.q("[data-token-refused]").textContent).toBe(
        "This is not a bot token as BotFather gives it: digits, a colon, then only letters, digits, “_” or “-”, with no spaces. The stored token was not changed.");
      expect(settings.telegram_bot_token).toBe("77:stored");
      expect(callsOf(core, "start_telegram_bot")).toHaveLength(starts);
      expect(alerts).toEqual([]);
      expect(v.text()).not.toContain("Saved");
      // Typing again takes the reason away.
      await v.type("input[name=bot_token]", "4242:ab");
      expect(v.has("[data-token-refused]")).toBe(false);
    });

    it("a well-formed token is stored, and the line under it follows the bot", async () => {
      const v = mount(InboxConfig, {});
      await settle();
      bot = { state: "connecting", username: null, error: "getMe: Connection refused" };
      await connect(v, "4242:abc_-9");
      expect(settings.telegram_bot_token).toBe("4242:abc_-9");
      expect(callsOf(core, "start_telegram_bot")).toHaveLength(1);
      expect(v.q("[data-bot-state]").textContent).toBe("Not connected to Telegram yet (getMe: Connection refused); trying again.");
      expect(v.has("[data-token-refused]")).toBe(false);
      bot = { state: "running", username: "viraz_bot", error: null };
      await settle(BOT_STATUS_POLL_MS);
      expect(v.q("[data-bot-state]").textContent).toBe("Connected to Telegram as @viraz_bot.");
      expect(alerts).toEqual([]);
    });

    it("a start that fails after the token was stored is no failed save", async () => {
      core.handlers.start_telegram_bot = () => { throw "DB lock: poisoned"; };
      vi.spyOn(console, "error").mockImplementation(() => {});
      const v = mount(InboxConfig, {});
      await settle();
      await connect(v, "4242:abc");
      expect(settings.telegram_bot_token).toBe("4242:abc");
      expect(alerts).toEqual([]);
      expect(v.text()).toContain("Saved");
      expect(v.q("[data-bot-state]").textContent).toBe("The bot is not running.");
    });

    it("any other failed save says the settings were not saved", async () => {
      core.handlers.save_settings = () => { throw "Error guardando ajustes: database is locked"; };
      const v = mount(InboxConfig, {});
      await settle();
      await connect(v, "4242:abc");
      expect(alerts).toEqual(["Could not save the bot settings: Error guardando ajustes: database is locked"]);
      expect(callsOf(core, "start_telegram_bot")).toHaveLength(0);
      expect(v.has("[data-token-refused]")).toBe(false);
    });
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

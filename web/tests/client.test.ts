import { describe, expect, it, vi } from "vitest";

const sent: [string, unknown][] = [];
vi.mock("../src/lib/bridge", () => ({
  invoke: (cmd: string, args?: unknown) => { sent.push([cmd, args ?? {}]); return Promise.resolve(null); },
}));
const { client } = await import("../src/lib/client");

const snake = (camel: string) => camel.replace(/[A-Z0-9]+/g, (m) => "_" + m.toLowerCase());

describe("client object", () => {
  it("calls, for every method, the command of the same name in snake case", async () => {
    for (const [name, fn] of Object.entries(client)) {
      sent.length = 0;
      await (fn as (...a: unknown[]) => Promise<unknown>)("a", "b", "c");
      expect(sent.map((s) => s[0]), name).toEqual([snake(name)]);
    }
  });

  it("offers every command the interface uses", () => {
    const names = new Set(Object.keys(client).map(snake));
    for (const cmd of [
      "get_app_status", "get_transfer_history", "force_sync_now", "pause_sync", "resume_sync", "get_sync_rules",
      "save_sync_rule", "delete_sync_rule", "get_jbods", "create_jbod", "delete_jbod", "add_to_jbod", "remove_from_jbod",
      "get_cluster_info", "toggle_cloud_account", "add_cloud_account", "remove_cloud_account", "cleanup_duplicate_accounts",
      "authorize_google_drive", "check_rclone", "get_settings", "save_settings", "hard_reset", "get_desktop_update_state",
      "check_desktop_update", "install_desktop_update", "get_ai_status", "list_ai_provider_models",
      "save_ai_provider_api_key", "clear_ai_provider_api_key", "get_ai_provider_api_key_status", "download_ai_model",
      "cancel_ai_download", "delete_ai_model", "save_ai_config", "rebuild_file_index", "ai_chat", "get_ai_chat_history",
      "clear_ai_chat_history", "start_new_ai_chat", "ai_confirm_action", "ai_cancel_action", "quilm_status",
      "quilm_authorize", "quilm_authorize_force", "read_config_backup", "restore_config_backup", "force_config_backup",
      "list_language_status", "translate_i18n_chunked", "repair_translation", "delete_translation",
      "read_translation_file", "start_telegram_bot", "approve_telegram_user", "rename_jbod", "open_in_browser",
      "get_quilm_tokens",
    ]) expect(names.has(cmd), cmd).toBe(true);
    expect(names.has("quilm_generate_pairing")).toBe(false);
  });

  it.each<[string, () => Promise<unknown>, unknown]>([
    ["create_jbod without a name sends no name", () => client.createJbod(), {}],
    ["add_cloud_account with the provider alone", () => client.addCloudAccount("onedrive"), { provider: "onedrive" }],
    ["add_cloud_account with a form", () => client.addCloudAccount("ftp", { host: "h" }), { provider: "ftp", config: { host: "h" } }],
    ["add_cloud_account with Drive tokens", () => client.addCloudAccount("drive", undefined, { access_token: "t" }),
      { provider: "drive", tokens: { access_token: "t" } }],
    ["approve_telegram_user", () => client.approveTelegramUser(-5), { userId: -5 }],
    ["check_desktop_update", () => client.checkDesktopUpdate(false), { force: false }],
    ["toggle_cloud_account", () => client.toggleCloudAccount("gd", false), { remoteName: "gd", enabled: false }],
    ["read_translation_file", () => client.readTranslationFile("ja"), { langCode: "ja" }],
    ["get_jbods with the members' space", () => client.getJbods(), {}],
    ["get_jbods without asking the members", () => client.getJbods(false), { space: false }],
    ["get_cloud_account", () => client.getCloudAccount("dav"), { remoteName: "dav" }],
  ])("%s", async (_, call, args) => {
    sent.length = 0;
    await call();
    expect(sent[0][1]).toEqual(args);
  });
});

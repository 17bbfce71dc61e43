// One method per core command, named as the command in camelCase; arguments travel with the
// camelCase keys the dispatcher decodes.
import { invoke } from "./bridge";
import type {
  ActionResult, AIConfig, AIStatus, AppSettings, AppStatus, AssistantResponse, CloudAccountEntry, CloudAccountInfo, ConfigBackup,
  DesktopUpdateState, IndexResult, JbodInfo, LanguageStatus, ModelOption, QuilmStatus, QuilmTokens, RuleFolderState, SyncFailure,
  SyncRule, TelegramBotStatus, ThreadState, TransferEntry, TranslationResult, UnansweredAccount,
} from "./types";

type Json = unknown;
type AIProvider = string | Record<string, unknown>;

export const client = {
  getAppStatus: () => invoke<AppStatus>("get_app_status"),
  getTransferHistory: () => invoke<TransferEntry[]>("get_transfer_history"),
  getSyncFailures: () => invoke<SyncFailure[]>("get_sync_failures"),
  forceSyncNow: () => invoke<null>("force_sync_now"),
  pauseSync: () => invoke<null>("pause_sync"),
  resumeSync: () => invoke<null>("resume_sync"),

  getSyncRules: () => invoke<SyncRule[]>("get_sync_rules"),
  getRuleFolderStates: () => invoke<RuleFolderState[]>("get_rule_folder_states"),
  saveSyncRule: (rule: SyncRule) => invoke<null>("save_sync_rule", { rule }),
  deleteSyncRule: (ruleId: string) => invoke<null>("delete_sync_rule", { ruleId }),

  /** Without `space` no member is asked anything: the pools and their members, every figure 0. */
  getJbods: (space = true) => invoke<JbodInfo[]>("get_jbods", space ? {} : { space: false }),
  createJbod: (name?: string) => invoke<JbodInfo>("create_jbod", name === undefined ? {} : { name }),
  renameJbod: (jbodId: string, newName: string) => invoke<null>("rename_jbod", { jbodId, newName }),
  deleteJbod: (jbodId: string) => invoke<null>("delete_jbod", { jbodId }),
  addToJbod: (jbodId: string, remoteName: string) => invoke<null>("add_to_jbod", { jbodId, remoteName }),
  removeFromJbod: (jbodId: string, remoteName: string) =>
    invoke<null>("remove_from_jbod", { jbodId, remoteName }),

  getClusterInfo: () => invoke<CloudAccountInfo[]>("get_cluster_info"),
  listCloudAccounts: () => invoke<CloudAccountEntry[]>("list_cloud_accounts"),
  getCloudAccount: (remoteName: string) => invoke<CloudAccountInfo>("get_cloud_account", { remoteName }),
  toggleCloudAccount: (remoteName: string, enabled: boolean) =>
    invoke<null>("toggle_cloud_account", { remoteName, enabled }),
  addCloudAccount: (provider: string, config?: Record<string, string>, tokens?: Json) => {
    const args: Record<string, unknown> = { provider };
    if (config !== undefined) args.config = config;
    if (tokens !== undefined) args.tokens = tokens;
    return invoke<UnansweredAccount | null>("add_cloud_account", args);
  },
  removeCloudAccount: (remoteName: string) => invoke<null>("remove_cloud_account", { remoteName }),
  cleanupDuplicateAccounts: () => invoke<number>("cleanup_duplicate_accounts"),
  authorizeGoogleDrive: () => invoke<QuilmTokens>("authorize_google_drive"),
  checkRclone: () => invoke<string>("check_rclone"),
  listRcloneBackends: () => invoke<string[]>("list_rclone_backends"),

  getSettings: () => invoke<AppSettings>("get_settings"),
  saveSettings: (settings: AppSettings) => invoke<null>("save_settings", { settings }),
  hardReset: () => invoke<null>("hard_reset"),
  openInBrowser: (url: string) => invoke<null>("open_in_browser", { url }),

  getDesktopUpdateState: () => invoke<DesktopUpdateState>("get_desktop_update_state"),
  checkDesktopUpdate: (force: boolean) => invoke<DesktopUpdateState>("check_desktop_update", { force }),
  installDesktopUpdate: () => invoke<null>("install_desktop_update"),

  getAiStatus: () => invoke<AIStatus>("get_ai_status"),
  listAiProviderModels: (provider: AIProvider) =>
    invoke<ModelOption[]>("list_ai_provider_models", { provider }),
  saveAiProviderApiKey: (provider: AIProvider, apiKey: string) =>
    invoke<null>("save_ai_provider_api_key", { provider, apiKey }),
  clearAiProviderApiKey: (provider: AIProvider) => invoke<null>("clear_ai_provider_api_key", { provider }),
  getAiProviderApiKeyStatus: (provider: AIProvider) =>
    invoke<{ has_api_key: boolean }>("get_ai_provider_api_key_status", { provider }),
  downloadAiModel: (modelId: string) => invoke<null>("download_ai_model", { modelId }),
  cancelAiDownload: () => invoke<null>("cancel_ai_download"),
  deleteAiModel: (modelName: string) => invoke<null>("delete_ai_model", { modelName }),
  saveAiConfig: (config: AIConfig) => invoke<null>("save_ai_config", { config }),
  rebuildFileIndex: () => invoke<IndexResult>("rebuild_file_index"),
  aiChat: (message: string) => invoke<AssistantResponse>("ai_chat", { message }),
  getAiChatHistory: () => invoke<ThreadState>("get_ai_chat_history"),
  clearAiChatHistory: () => invoke<null>("clear_ai_chat_history"),
  startNewAiChat: () => invoke<ThreadState>("start_new_ai_chat"),
  aiConfirmAction: (actionId: string) => invoke<ActionResult>("ai_confirm_action", { actionId }),
  aiCancelAction: (actionId: string) => invoke<null>("ai_cancel_action", { actionId }),

  quilmStatus: () => invoke<QuilmStatus>("quilm_status"),
  quilmAuthorize: (deviceId: string) => invoke<string>("quilm_authorize", { deviceId }),
  quilmAuthorizeForce: (deviceId: string) => invoke<string>("quilm_authorize_force", { deviceId }),
  getQuilmTokens: () => invoke<{ access_token: string; refresh_token: string }>("get_quilm_tokens"),
  readConfigBackup: () => invoke<ConfigBackup | null>("read_config_backup"),
  restoreConfigBackup: (backup: ConfigBackup) => invoke<Json>("restore_config_backup", { backup }),
  forceConfigBackup: () => invoke<boolean>("force_config_backup"),

  listLanguageStatus: (currentLang: string) => invoke<LanguageStatus[]>("list_language_status", { currentLang }),
  translateI18nChunked: (langCode: string, langName: string) =>
    invoke<TranslationResult>("translate_i18n_chunked", { langCode, langName }),
  repairTranslation: (langCode: string) => invoke<TranslationResult>("repair_translation", { langCode }),
  deleteTranslation: (langCode: string) => invoke<null>("delete_translation", { langCode }),
  readTranslationFile: (langCode: string) => invoke<Json>("read_translation_file", { langCode }),

  startTelegramBot: () => invoke<TelegramBotStatus>("start_telegram_bot"),
  getTelegramBotStatus: () => invoke<TelegramBotStatus>("get_telegram_bot_status"),
  approveTelegramUser: (userId: number) => invoke<null>("approve_telegram_user", { userId }),
};

export type Client = typeof client;

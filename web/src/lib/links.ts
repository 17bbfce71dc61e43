// Addresses of the outside pages the interface links to.
export const RCLONE_DOWNLOAD_URL = "https://rclone.org/downloads/";
// No public page exists yet; the placeholder domain can never resolve to someone else's site.
export const PRIVACY_POLICY_URL = "https://veltrimak.example/privacy";

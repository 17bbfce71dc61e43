// Number and time texts of the sync views.

const GB = 1024 ** 3;
const TB = 1024 ** 4;

export function formatKb(bytes: number): string {
  return `${Math.round((bytes || 0) / 1024)} KB`;
}

export function formatSpace(bytes: number): string {
  if (!bytes) return "0 GB";
  if (bytes >= 1024 * GB) return `${(bytes / TB).toFixed(1)} TB`;
  return `${(bytes / GB).toFixed(1)} GB`;
}

/** SQLite's datetime('now') text ("YYYY-MM-DD HH:MM:SS") is UTC without a zone mark. */
export function parseSqliteUtc(text: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?/.exec(text.trim());
  if (!m) return Date.parse(text);
  const ms = m[7] ? Number(m[7].slice(0, 3).padEnd(3, "0")) : 0;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0, ms);
}

export type Age = { justNow: true } | { justNow: false; text: string };

export function transferAge(timestamp: string, now: number): Age {
  const t = parseSqliteUtc(timestamp);
  if (Number.isNaN(t)) return { justNow: false, text: timestamp };
  const minutes = Math.floor((now - t) / 60000);
  if (minutes < 1) return { justNow: true };
  if (minutes < 60) return { justNow: false, text: `${minutes}m` };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { justNow: false, text: `${hours}h` };
  return { justNow: false, text: `${Math.floor(hours / 24)}d` };
}

const UNITS = ["B", "KB", "MB", "GB"];

/** Model sizes: the largest unit up to GB, one decimal; zero is just "0 B". */
export function formatCatalogSize(bytes: number): string {
  if (!bytes || bytes <= 0) return "0 B";
  let i = 0;
  while (i < UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  return `${(bytes / 1024 ** i).toFixed(1)} ${UNITS[i]}`;
}

/** Sizes of found files: bytes whole, KB whole, MB with one decimal, GB with two. */
export function formatResultSize(bytes: number): string {
  const b = bytes || 0;
  if (b < 1024) return `${b} B`;
  if (b < 1024 ** 2) return `${(b / 1024).toFixed(0)} KB`;
  if (b < GB) return `${(b / 1024 ** 2).toFixed(1)} MB`;
  return `${(b / GB).toFixed(2)} GB`;
}

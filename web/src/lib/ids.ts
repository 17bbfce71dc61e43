// Random identifiers: rule and target ids, and this installation's device id.

export function randomUuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const DEVICE_ID_KEY = "veltrimak_device_id";

function randomBase36(digits: number): string {
  let out = "";
  const b = new Uint8Array(1);
  while (out.length < digits) {
    globalThis.crypto.getRandomValues(b);
    if (b[0] < 252) out += (b[0] % 36).toString(36); // 252 = 7 * 36: no digit is favoured
  }
  return out;
}

/** Created the first time it is needed and never changed afterwards. */
export function deviceId(storage: Storage = localStorage, now: number = Date.now()): string {
  const stored = storage.getItem(DEVICE_ID_KEY);
  if (stored) return stored;
  const id = randomBase36(10) + now.toString(36);
  storage.setItem(DEVICE_ID_KEY, id);
  return id;
}

/** The wizard links with a throw-away identifier of its own. */
export function wizardDeviceId(now: number = Date.now()): string {
  return `wizard_${now}`;
}

// Builds the text of a pre-generated locale file (the copy that start-up puts into the data
// folder's i18n folder) from the interface's own text table, so the two never differ.

export const PREGENERATED = ["fr", "de", "pt", "it"];
// Fixed so that regenerating gives the same bytes.
export const GENERATED_AT = "2026-01-01T00:00:00+00:00";

const utf8 = new TextEncoder();
function byteOrder(a, b) {
  const x = utf8.encode(a), y = utf8.encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (!isObject(v)) return v;
  const out = {};
  for (const k of Object.keys(v).sort(byteOrder)) out[k] = sortKeys(v[k]);
  return out;
}

/** Key paths of the leaves; "_meta" entries are bookkeeping, never keys. */
export function keyPaths(v, prefix = "", filledOnly = false) {
  const out = new Set();
  if (!isObject(v)) return out;
  for (const [k, child] of Object.entries(v)) {
    if (k === "_meta") continue;
    const p = prefix ? `${prefix}.${k}` : k;
    if (isObject(child)) for (const q of keyPaths(child, p, filledOnly)) out.add(q);
    else if (!(filledOnly && child === "")) out.add(p);
  }
  return out;
}

/** A rate stored as the 64-bit widening of a 32-bit float, integral values with a ".0". */
function rateText(rate) {
  const s = JSON.stringify(rate);
  return Number.isInteger(rate) ? `${s}.0` : s;
}

export function buildLocaleFile(table, english) {
  const en = keyPaths(english);
  const filled = keyPaths(table, "", true);
  let keyCount = 0;
  for (const k of en) if (filled.has(k)) keyCount++;
  const rate = Math.fround(Math.fround(keyCount) / Math.fround(en.size));
  const meta = {
    auto_generated: false,
    chunks_successful: 0,
    chunks_total: 0,
    completion_rate: "__RATE__",
    generated_at: GENERATED_AT,
    key_count: keyCount,
    model_used: "none",
    source_language: "en",
  };
  const { _meta, ...rest } = table;
  void _meta;
  const text = JSON.stringify(sortKeys({ ...rest, _meta: meta }), null, 2);
  return text.replace('"__RATE__"', rateText(rate));
}

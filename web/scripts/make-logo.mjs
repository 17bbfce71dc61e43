// Draws the product logo (204×204 RGBA PNG) into public/logo.png. No outside art: shapes are
// signed distance functions, sampled 4×4 per pixel for smooth edges.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const SIZE = 204;
const SS = 4;

const roundedBox = (x, y, cx, cy, hw, hh, r) => {
  const qx = Math.abs(x - cx) - hw + r, qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const circle = (x, y, cx, cy, r) => Math.hypot(x - cx, y - cy) - r;
const union = (...d) => Math.min(...d);

// The cloud: three circles on a rounded base.
const cloud = (x, y) => union(
  circle(x, y, 78, 112, 30), circle(x, y, 112, 92, 38), circle(x, y, 140, 118, 24),
  roundedBox(x, y, 108, 128, 56, 16, 16),
);
// An upward arrow cut out of the cloud: a triangular head and a shaft.
const arrowHead = (x, y) => Math.max(Math.abs(x - 108) - (y - 80) * 0.8, 80 - y, y - 106);
const arrowShaft = (x, y) => roundedBox(x, y, 108, 122, 7, 17, 3);
const inArrow = (x, y) => arrowHead(x, y) < 0 || arrowShaft(x, y) < 0;

function sample(x, y) {
  if (roundedBox(x, y, 102, 102, 96, 96, 44) > 0) return null;
  if (cloud(x, y) < 0 && !inArrow(x, y)) return [255, 255, 255];
  const t = (x + y) / (2 * SIZE); // indigo at the top left to teal at the bottom right
  return [79 + (20 - 79) * t, 70 + (184 - 70) * t, 229 + (166 - 229) * t];
}

const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let py = 0; py < SIZE; py++) {
  raw[py * (SIZE * 4 + 1)] = 0;
  for (let px = 0; px < SIZE; px++) {
    let r = 0, g = 0, b = 0, a = 0;
    for (let sy = 0; sy < SS; sy++) for (let sx = 0; sx < SS; sx++) {
      const c = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS);
      if (c) { r += c[0]; g += c[1]; b += c[2]; a++; }
    }
    const o = py * (SIZE * 4 + 1) + 1 + px * 4;
    raw[o] = a ? Math.round(r / a) : 0;
    raw[o + 1] = a ? Math.round(g / a) : 0;
    raw[o + 2] = a ? Math.round(b / a) : 0;
    raw[o + 3] = Math.round((a / (SS * SS)) * 255);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0); ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; ihdr[9] = 6; // 8-bit RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0)),
]);
const out = join(dirname(fileURLToPath(import.meta.url)), "..", "public", "logo.png");
writeFileSync(out, png);
console.log(`wrote ${out} (${png.length} bytes)`);

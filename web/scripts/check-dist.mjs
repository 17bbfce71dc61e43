// The program embeds exactly six assets; anything else in the build output is a build fault.
import { readdirSync, statSync } from "node:fs";
import { join, relative, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const files = [];
(function walk(d) {
  for (const n of readdirSync(d)) {
    const p = join(d, n);
    if (statSync(p).isDirectory()) walk(p);
    else files.push("/" + relative(dist, p).split("\\").join("/"));
  }
})(dist);
files.sort();

const expect = [
  (f) => f === "/index.html",
  (f) => /^\/assets\/[^/]+\.js$/.test(f),
  (f) => /^\/assets\/[^/]+\.css$/.test(f),
  (f) => f === "/favicon.svg",
  (f) => f === "/logo-mark.svg",
  (f) => f === "/logo.png",
];
const unmatched = expect.filter((m) => files.filter(m).length !== 1);
const extra = files.filter((f) => !expect.some((m) => m(f)));
if (files.length !== 6 || unmatched.length || extra.length) {
  console.error(`dist must hold exactly the six assets; found:\n  ${files.join("\n  ")}`);
  process.exit(1);
}
console.log(`dist ok: ${files.join(" ")}`);

// What the scripts that drive the real program share: named steps that report and count, waiting
// for a condition, a free loopback port, and the program itself started in a temp home with its
// test bridge, every outside address sent to a closed port unless the script stands in for it.
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { connect, createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const CLOSED = "http://127.0.0.1:9";
// Every outside address the program knows (VELTRIMAK_<NAME>_URL).
export const OUTSIDE_URLS = ["UPDATE_MANIFEST", "GOOGLE_TOKEN", "GOOGLE_AUTH", "DRIVE_API", "DRIVE_UPLOAD",
  "GRAPH_API", "DROPBOX_API", "TELEGRAM_API", "MODEL_HOST", "OPENAI_API", "DEEPSEEK_API", "GOOGLE_AI_API"];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The program a script drives, its first argument; without one that exists the script ends (exit 2). */
export function programFromArgs(script) {
  const program = process.argv[2] && resolve(process.argv[2]);
  if (program && existsSync(program)) return program;
  console.error(`usage: node ${script} PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
export function check(cond, text) { if (!cond) throw new Error(text); }
export async function until(cond, text, ms = 15000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(text());
    await sleep(every);
  }
}

/** The script's last words: the program's output after a failure, the counts, the exit code. */
export function endRun(counts, run, title) {
  if (counts.failed) {
    console.log("--- program output (last 60 lines) ---");
    console.log(run.tail());
  }
  console.log(`${title}: ${counts.passed} passed, ${counts.failed} failed`);
  process.exit(counts.failed ? 1 : 0);
}

/** Steps that go on after a failure; `onFailure` runs for each (a screenshot, say). */
export function stepper(onFailure = async () => {}) {
  const counts = { passed: 0, failed: 0 };
  async function step(name, fn) {
    try {
      await fn();
      counts.passed++;
      console.log(`ok   ${name}`);
    } catch (e) {
      counts.failed++;
      await onFailure(counts.failed).catch(() => {});
      console.log(`FAIL ${name}\n     ${String(e?.message ?? e).split("\n").slice(0, 8).join("\n     ")}`);
    }
  }
  return { step, counts };
}

/** A loopback HTTP server on a free port standing in for an outside service; resolves to its address. */
export function serve(handler) {
  const server = createServer(handler);
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}
/** The whole body of a request to a stand-in, as text. */
export function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });
}
export function sendJson(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

/** Whether something takes connections on the loopback port. */
export function accepts(port) {
  return new Promise((r) => {
    const socket = connect(port, "127.0.0.1", () => { socket.destroy(); r(true); });
    socket.on("error", () => r(false));
  });
}

/** A loopback port that takes connections, for the connectivity probe: the program is online. */
export async function onlineProbe() {
  const probe = createNetServer((socket) => socket.destroy());
  await new Promise((r) => probe.listen(0, "127.0.0.1", r));
  return { address: `127.0.0.1:${probe.address().port}`, close: () => probe.close() };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

/**
 * The program in a new temp home (its data folder made, mode 0700), with the test bridge on a free
 * port. `urls` maps outside-address names to the stand-ins of the script; the other outside
 * addresses go to a closed port. Before it starts, `prepare(data)` may write into the data folder.
 */
export async function startProgram(program, { urls = {}, env: extra = {}, prepare = () => {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "vk-e2e-home-"));
  const data = join(home, ".config", "Veltrimak");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  chmodSync(data, 0o700);
  prepare(data);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith("VELTRIMAK_") && !k.startsWith("RCLONE_") && k !== "APPDATA"));
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    NO_COLOR: "1",
    NO_AT_BRIDGE: "1",
    GTK_USE_PORTAL: "0",
    VELTRIMAK_TEST_BRIDGE: `127.0.0.1:${port}`,
    VELTRIMAK_PROBE_ADDR: "127.0.0.1:9",
  });
  for (const name of OUTSIDE_URLS) env[`VELTRIMAK_${name}_URL`] = urls[name] ?? CLOSED;
  if (!urls.UPDATE_MANIFEST) env.VELTRIMAK_UPDATE_MANIFEST_URL = `${CLOSED}/latest.json`;
  Object.assign(env, extra);

  const run = { home, data, base, port, output: "", exited: null, token: "" };
  const child = spawn(program, [], { env, cwd: home, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => { run.output += d; });
  child.stderr.on("data", (d) => { run.output += d; });
  const exit = new Promise((resolve) => child.on("exit", (code, signal) => { run.exited = { code, signal }; resolve(run.exited); }));
  child.on("error", (e) => { run.output += `\n[spawn error] ${e.message}\n`; run.exited ??= { error: e.message }; });

  /** Waits for the start-up line and reads the bridge token. */
  run.ready = async () => {
    await until(() => run.output.includes("=== Veltrimak operativo ===") || run.exited,
      () => "no '=== Veltrimak operativo ===' line within 60 s", 60000);
    check(!run.exited, `the program ended at start: ${JSON.stringify(run.exited)}`);
    const file = join(data, "test-bridge-token");
    await until(() => existsSync(file), () => "no test-bridge-token file", 15000);
    run.token = readFileSync(file, "utf8").trim();
    return run.token;
  };
  /** One command through the bridge: its value, or a throw with its error text. */
  run.invoke = async (cmd, args = {}) => {
    const res = await fetch(`${base}/ipc/invoke`, { method: "POST",
      headers: { Authorization: `Bearer ${run.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }) });
    const reply = await res.json();
    if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
    return reply.value;
  };
  /** SIGTERM alone: how the program ended, or null when it did not within `ms`. */
  run.terminate = async (ms) => {
    if (!run.exited) child.kill("SIGTERM");
    return Promise.race([exit, sleep(ms).then(() => null)]);
  };
  /** SIGTERM, then SIGKILL when it does not end; the home goes too. */
  run.stop = async () => {
    if (!run.exited) {
      child.kill("SIGTERM");
      await Promise.race([exit, sleep(20000)]);
    }
    if (!run.exited) {
      child.kill("SIGKILL");
      await Promise.race([exit, sleep(5000)]);
    }
    // The program's web processes can still be writing their caches under the home for a
    // moment after it has ended (more so on a loaded machine): the removal tries again, and a
    // home left behind in the temporary folder never fails a run that passed.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.error(`note: ${home} was left behind (${e.code ?? e})`);
    }
  };
  run.tail = (lines = 60) => run.output.trimEnd().split("\n").slice(-lines).join("\n");
  return run;
}

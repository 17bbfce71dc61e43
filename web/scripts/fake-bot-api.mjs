// A stand-in for the Telegram Bot API on 127.0.0.1 for the scripts that drive the real program's
// bot: every call recorded, getUpdates long polling that honours `offset`, files to fetch through
// getFile and the download address, and helpers that play one user (messages, button presses) and
// wait for what the bot sent.
import { createServer } from "node:http";
import { until } from "./program-harness.mjs";

const readBody = (req) => new Promise((resolve) => {
  const parts = [];
  req.on("data", (d) => parts.push(d));
  req.on("end", () => resolve(Buffer.concat(parts)));
});

/**
 * The fake for the bot `token`, its updates coming from the private chat of user `user`, on `port`
 * (0: a free one). Its `revoked` switch makes it refuse the token (401), as Telegram does a revoked one.
 */
export async function startFakeBotApi(token, { user = 55, firstName = "Ana", username = "ana", port: wanted = 0 } = {}) {
  const calls = [];
  const updates = [];
  let nextUpdate = 500, nextMessage = 2000;
  const waiting = new Set();
  const files = new Map();  // file_id -> { path, bytes }
  const wake = () => { for (const w of waiting) w(); waiting.clear(); };
  const chat = { id: user, type: "private" };
  const from = { id: user, is_bot: false, first_name: firstName, username };

  const server = createServer(async (req, res) => {
    const body = await readBody(req);
    const send = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    const fileRoute = req.url.match(/^\/file\/bot([^/]+)\/(.+)$/);
    if (req.method === "GET" && fileRoute) {
      const file = [...files.values()].find((f) => f.path === fileRoute[2]);
      if (fileRoute[1] !== token || !file) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(file.bytes.length) });
      res.end(file.bytes);
      return;
    }
    const route = req.url.match(/^\/bot([^/]+)\/(\w+)$/);
    if (req.method !== "POST" || !route || route[1] !== token) return send(404, { ok: false, description: "Not Found" });
    if (api.revoked) {
      calls.push({ method: route[2], params: {} });
      return send(401, { ok: false, error_code: 401, description: "Unauthorized" });
    }
    const method = route[2];
    let params = {};
    try { params = body.length && (req.headers["content-type"] ?? "").includes("json") ? JSON.parse(body) : {}; } catch {}
    const call = { method, params };
    calls.push(call);
    const ok = (result) => send(200, { ok: true, result });
    // Telegram refuses a button whose data is empty or longer than 64 bytes.
    const tooLong = (params.reply_markup?.inline_keyboard ?? []).flat()
      .some((b) => !b.callback_data || Buffer.byteLength(b.callback_data) > 64);
    switch (method) {
      case "getMe": return ok({ id: 999, is_bot: true, first_name: "Viraz Evozo", username: "viraz_bot" });
      case "getWebhookInfo": return ok({ url: "", pending_update_count: 0 });
      case "deleteWebhook": return ok(true);
      case "getUpdates": {
        const offset = params.offset ?? 0;
        while (updates.length && updates[0].update_id < offset) updates.shift();
        if (!updates.length) {
          await new Promise((resolve) => {
            const timer = setTimeout(resolve, Math.min(params.timeout ?? 0, 2) * 1000);
            waiting.add(() => { clearTimeout(timer); resolve(); });
          });
        }
        return ok(updates.slice());
      }
      case "sendMessage":
        if (tooLong) return send(400, { ok: false, error_code: 400, description: "Bad Request: BUTTON_DATA_INVALID" });
        call.messageId = nextMessage++;
        return ok({ message_id: call.messageId, date: 1700000100, chat: { id: params.chat_id, type: "private" }, text: params.text });
      case "editMessageText":
      case "editMessageReplyMarkup":
        if (tooLong) return send(400, { ok: false, error_code: 400, description: "Bad Request: BUTTON_DATA_INVALID" });
        return ok(true);
      case "getFile": {
        const file = files.get(params.file_id);
        if (!file) return send(400, { ok: false, error_code: 400, description: "Bad Request: invalid file_id" });
        return ok({ file_id: params.file_id, file_unique_id: `u${params.file_id}`, file_size: file.bytes.length, file_path: file.path });
      }
      default: return ok(true);
    }
  });
  const port = await new Promise((resolve) => server.listen(wanted, "127.0.0.1", () => resolve(server.address().port)));

  const seen = new Map();
  const api = {
    url: `http://127.0.0.1:${port}`,
    calls,
    revoked: false,
    /** A file the bot may fetch: getFile answers `path`, the download serves `bytes`. */
    addFile(fileId, path, bytes) { files.set(fileId, { path, bytes }); },
    pushUpdate(update) { updates.push({ update_id: nextUpdate++, ...update }); wake(); },
    /** An update with a message of the user carrying `content` (text, document, photo …). */
    message(content) {
      return { message: { message_id: 1000 + nextUpdate, date: 1700000000, chat, from, ...content } };
    },
    /** An update with the user's press of a button with `data` on message `messageId`. */
    press(data, messageId) {
      return { callback_query: { id: `q${nextUpdate}`, from, chat_instance: "ci", data,
        message: { message_id: messageId, date: 1700000000, chat } } };
    },
    /**
     * The next call of `method`, after those already returned, whose text starts with `prefix`;
     * a sent message carries the id the fake gave it.
     */
    async sent(method, prefix) {
      let found = null;
      await until(() => {
        const of = calls.filter((c) => c.method === method);
        for (let i = seen.get(method) ?? 0; i < of.length; i++) {
          if (String(of[i].params.text ?? "").startsWith(prefix)) {
            seen.set(method, i + 1);
            found = of[i].params;
            if (of[i].messageId !== undefined) found = { ...found, message_id: of[i].messageId };
            return true;
          }
        }
        return false;
      }, () => `the bot sent no ${method} starting ${JSON.stringify(prefix)}; it sent: ${
        calls.filter((c) => c.method === method).map((c) => JSON.stringify(c.params.text)).join(" / ")}`);
      return found;
    },
    close() {
      wake();
      server.closeAllConnections?.();
      server.close();
    },
  };
  return api;
}

/** The data of the first button of a sent keyboard whose label starts with `label`. */
export function buttonData(params, label) {
  for (const row of params.reply_markup?.inline_keyboard ?? [])
    for (const b of row) if (b.text.startsWith(label)) return b.callback_data;
  throw new Error(`no button ${JSON.stringify(label)} in ${JSON.stringify(params.reply_markup)}`);
}

// A stand-in for the agent program in the API tests: it connects to "/ws/agent" with a token and
// serves the link's requests from a folder of its own, as the real agent would, so the server's
// routes can be tested end to end through a real WebSocket.
//
// Every path is taken relative to the folder and refused when it would leave it. `mode` makes
// the agent misbehave on purpose:
//   "normal"      answers every request
//   "error"       answers every request with the error "agent says no"
//   "silent"      reads requests and never answers
//   "cut-stream"  answers, but drops the connection after the first frame of any stream
// `onRequest` sees every request before it is served; `requests` keeps each without its "data".

import fs from "node:fs/promises";
import fsSync, { createReadStream } from "node:fs";
import path from "node:path";
import WebSocket from "ws";

const streamFrameBytes = 256 * 1024;

// Resolves `rel` inside `root`; throws when it would leave it.
function inside(root, rel) {
  const target = path.resolve(root, "." + path.posix.sep + String(rel ?? ""));
  if (target !== root && !target.startsWith(root + path.sep)) throw new Error("path outside sandbox");
  return target;
}

function pad(n) {
  return String(n).padStart(2, "0");
}

function modTime(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

const dataMarker = Buffer.from('"data":"');

// Parses a request. A string "data" without escapes (the base64 of an upload chunk) is cut out
// of the frame before JSON.parse, which would spend milliseconds on half a megabyte of text; a
// quote inside any JSON string is escaped, so the marker can only be the key itself.
function parseMessage(raw) {
  const at = raw.indexOf(dataMarker);
  if (at >= 0) {
    const start = at + dataMarker.length;
    const end = raw.indexOf(0x22, start);
    if (end > start && raw.subarray(start, end).indexOf(0x5c) < 0) {
      const rest = Buffer.concat([raw.subarray(0, start), raw.subarray(end)]);
      const message = JSON.parse(rest.toString("utf8"));
      message.data = raw.subarray(start, end).toString("latin1");
      return message;
    }
  }
  return JSON.parse(raw.toString("utf8"));
}

async function serve(root, message, openFiles) {
  const at = inside(root, message.path);
  const data = message.data;
  switch (message.action) {
    case "browse": {
      const entries = await fs.readdir(at, { withFileTypes: true });
      const list = [];
      for (const entry of entries) {
        const info = await fs.stat(path.join(at, entry.name));
        list.push({ name: entry.name, is_dir: info.isDirectory(), size: info.size, mod_time: modTime(info.mtime) });
      }
      return list;
    }
    case "stat": {
      const info = await fs.stat(at);
      return { size: info.size, is_dir: info.isDirectory() };
    }
    case "info":
      return { root: "sandbox", echo: data ?? null };
    case "mkdir":
      await fs.mkdir(at, { recursive: true });
      return undefined;
    case "write": {
      const bytes = Buffer.from(typeof data === "string" ? data : "", "base64");
      const offset = message.offset ?? 0;
      // An upload's chunks follow one another: the file stays open between them, and is
      // written at once (a hop through the thread pool per chunk would pace the upload).
      let fd = offset === 0 ? undefined : openFiles.get(at);
      if (fd === undefined) {
        if (openFiles.has(at)) fsSync.closeSync(openFiles.get(at));
        fd = fsSync.openSync(at, offset === 0 ? "w" : "r+");
        openFiles.set(at, fd);
      }
      fsSync.writeSync(fd, bytes, 0, bytes.length, offset);
      return undefined;
    }
    case "delete":
      await fs.rm(at, { recursive: true });
      return undefined;
    case "rename":
      await fs.rename(at, inside(root, data?.new_path));
      return undefined;
    case "move":
      await fs.rename(at, inside(root, data?.dest_path));
      return undefined;
    case "copy":
      await fs.cp(at, inside(root, data?.dest_path), { recursive: true });
      return undefined;
    default:
      throw new Error(`unknown action ${message.action}`);
  }
}

async function stream(ws, root, message, { cut }) {
  const at = inside(root, message.path);
  const start = message.offset ?? 0;
  const size = message.size ?? 0;
  if (size > 0) {
    const reader = createReadStream(at, { start, end: start + size - 1, highWaterMark: streamFrameBytes });
    for await (const chunk of reader) {
      if (ws.readyState !== WebSocket.OPEN) return;
      await new Promise((resolve, reject) => ws.send(chunk, { binary: true }, (e) => (e ? reject(e) : resolve())));
      if (cut) {
        ws.terminate();
        return;
      }
    }
  }
  ws.send(JSON.stringify({ id: message.id, action: "stream", error: "EOF" }) + "\n");
}

// Connects and resolves once the link is open. The result has `ws`, `requests` (every message
// received), `close()` and `closed` (a promise of the close code).
export function startTestAgent({ url, token, root, mode = "normal", onRequest } = {}) {
  // A zero mask key is as valid as any (the key only guards caching proxies, of which loopback
  // has none) and lets ws skip masking every byte in JavaScript.
  const ws = new WebSocket(`${url}?token=${encodeURIComponent(token)}`, {
    perMessageDeflate: false,
    generateMask: (mask) => mask.fill(0),
    // The server writes its JSON as valid UTF-8 (invalid bytes become U+FFFD); checking every
    // byte again in JavaScript would be the agent's main cost on large frames.
    skipUTF8Validation: true,
  });
  const requests = [];
  const openFiles = new Map();
  const closed = new Promise((resolve) =>
    ws.once("close", (code) => {
      for (const fd of openFiles.values()) fsSync.closeSync(fd);
      resolve(code);
    }),
  );
  ws.on("message", async (raw, isBinary) => {
    if (isBinary) return;
    const message = parseMessage(raw);
    // Without "data": an upload's chunks would all stay in memory.
    const seen = { ...message };
    delete seen.data;
    requests.push(seen);
    onRequest?.(message);
    if (mode === "silent") return;
    if (mode === "error") {
      ws.send(JSON.stringify({ id: message.id, action: message.action, error: "agent says no" }) + "\n");
      return;
    }
    try {
      if (message.action === "stream") {
        await stream(ws, root, message, { cut: mode === "cut-stream" });
        return;
      }
      const data = await serve(root, message, openFiles);
      const reply = { id: message.id, action: message.action };
      if (data !== undefined) reply.data = data;
      ws.send(JSON.stringify(reply) + "\n");
    } catch (error) {
      if (ws.readyState === WebSocket.OPEN) {
        ws.send(JSON.stringify({ id: message.id, action: message.action, error: String(error.message) }) + "\n");
      }
    }
  });
  return new Promise((resolve, reject) => {
    ws.once("open", () =>
      resolve({
        ws,
        requests,
        closed,
        close() {
          ws.terminate();
          return closed;
        },
      }),
    );
    ws.once("unexpected-response", (request, response) => {
      const error = new Error(`upgrade refused: ${response.statusCode}`);
      error.status = response.statusCode;
      let text = "";
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => {
        error.body = text;
        reject(error);
      });
    });
    ws.once("error", reject);
  });
}

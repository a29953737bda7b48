// The server's side of the agent link, small and strict, for testing the agent program without
// the real server: the route "/ws/agent" with the token check before the upgrade (401 "invalid
// token", 403 "agents disabled"), one registered connection per token (a newer one closes the
// older), requests with fresh 16-hex-digit ids and their own reply queues, and streams whose
// binary frames belong to the one stream running on a connection. Frames are written as the
// server writes them: one JSON object with the keys in their fixed order and a newline.
//
// Listens on 127.0.0.1 only.

import { randomBytes } from "node:crypto";
import http from "node:http";
import https from "node:https";
import { WebSocketServer } from "ws";

const messageKeys = ["id", "action", "path", "data", "error", "offset", "size"];

// The wire form of a message: keys in order, each left out when empty.
export function encodeMessage(message) {
  const out = {};
  for (const key of messageKeys) {
    const value = message[key];
    if (key === "action") out.action = value ?? "";
    else if (value === undefined || value === null || value === "" || value === 0) continue;
    else out[key] = value;
  }
  return JSON.stringify(out) + "\n";
}

// One agent connection.
export class AgentConnection {
  constructor(socket, token) {
    this.socket = socket;
    this.token = token;
    this.pending = new Map(); // id -> { push(item) }
    this.streamId = "";
    this.streamBusy = Promise.resolve();
    this.closed = new Promise((resolve) => socket.once("close", resolve));
    this.isClosed = false;
    this.strayBinary = 0;
    socket.once("close", () => {
      this.isClosed = true;
      for (const waiter of this.pending.values()) waiter.fail(new Error("agent disconnected"));
    });
    socket.on("message", (data, isBinary) => this.#deliver(data, isBinary));
  }

  #deliver(data, isBinary) {
    if (isBinary) {
      const waiter = this.streamId && this.pending.get(this.streamId);
      if (waiter) waiter.push({ binary: true, data });
      else this.strayBinary += 1;
      return;
    }
    let message;
    try {
      message = JSON.parse(data.toString("utf8"));
    } catch {
      return;
    }
    if (!message || typeof message.id !== "string" || message.id === "") return;
    this.pending.get(message.id)?.push({ binary: false, message, raw: data.toString("utf8") });
  }

  #register(id) {
    const items = [];
    let wake = null;
    let failure = null;
    const waiter = {
      push: (item) => {
        items.push(item);
        wake?.();
      },
      fail: (error) => {
        failure = error;
        wake?.();
      },
      next: (timeoutMs) =>
        new Promise((resolve, reject) => {
          const take = () => {
            if (items.length > 0) {
              clearTimeout(timer);
              wake = null;
              resolve(items.shift());
            } else if (failure) {
              clearTimeout(timer);
              wake = null;
              reject(failure);
            }
          };
          const timer = setTimeout(() => {
            wake = null;
            reject(new Error("agent timeout"));
          }, timeoutMs);
          wake = take;
          take();
        }),
    };
    if (this.isClosed) waiter.fail(new Error("agent disconnected"));
    this.pending.set(id, waiter);
    return waiter;
  }

  // Sends one request and gives the reply message (its "error" is the caller's to check).
  async request(message, timeoutMs = 30000) {
    const id = randomBytes(8).toString("hex");
    const waiter = this.#register(id);
    try {
      this.socket.send(encodeMessage({ ...message, id }));
      const item = await waiter.next(timeoutMs);
      if (item.binary) throw new Error("unexpected binary reply");
      return item.message;
    } finally {
      this.pending.delete(id);
    }
  }

  // Runs a stream; `onData` gets every binary frame. Gives the closing text message.
  stream(message, onData, gapMs = 60000) {
    const run = this.streamBusy.then(async () => {
      const id = randomBytes(8).toString("hex");
      const waiter = this.#register(id);
      this.streamId = id;
      try {
        this.socket.send(encodeMessage({ ...message, action: "stream", id }));
        for (;;) {
          const item = await waiter.next(gapMs);
          if (item.binary) {
            onData(item.data);
            continue;
          }
          return item.message;
        }
      } finally {
        this.pending.delete(id);
        if (this.streamId === id) this.streamId = "";
      }
    });
    this.streamBusy = run.catch(() => {});
    return run;
  }

  // Sends a frame as is (for frames the server would never send).
  sendRaw(text) {
    this.socket.send(text);
  }

  close() {
    this.socket.terminate();
  }
}

export class FakeAgentServer {
  // tokens: the tokens the server knows; tls: { key, cert } to serve wss://.
  constructor({ tokens = [], tls = null, disabled = false } = {}) {
    this.tokens = new Set(tokens);
    this.tls = tls;
    this.disabled = disabled;
    this.sessions = new Map(); // token -> AgentConnection
    this.connects = 0;
    this.refused = [];
    this.waiters = [];
    this.port = 0;
  }

  get url() {
    return `${this.tls ? "wss" : "ws"}://127.0.0.1:${this.port}/ws/agent`;
  }

  async start(port = 0) {
    this.http = this.tls ? https.createServer(this.tls) : http.createServer();
    this.http.on("request", (req, res) => {
      res.writeHead(404).end("Not found\n");
    });
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
    this.http.on("upgrade", (req, socket, head) => this.#upgrade(req, socket, head));
    await new Promise((resolve, reject) => {
      this.http.once("error", reject);
      this.http.listen(port, "127.0.0.1", resolve);
    });
    this.port = this.http.address().port;
    return this;
  }

  #refuse(socket, status, text) {
    this.refused.push(status);
    socket.end(
      `HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: text/plain; charset=utf-8\r\n` +
        `Content-Length: ${Buffer.byteLength(text) + 1}\r\nConnection: close\r\n\r\n${text}\n`,
    );
  }

  #upgrade(req, socket, head) {
    const url = new URL(req.url, "http://x");
    if (url.pathname !== "/ws/agent") return this.#refuse(socket, 404, "Not found");
    if (this.disabled) return this.#refuse(socket, 403, "agents disabled");
    const token = url.searchParams.get("token") || "";
    if (!token) return this.#refuse(socket, 401, "token required");
    if (!this.tokens.has(token)) return this.#refuse(socket, 401, "invalid token");
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.connects += 1;
      const connection = new AgentConnection(ws, token);
      this.sessions.get(token)?.close();
      this.sessions.set(token, connection);
      ws.once("close", () => {
        if (this.sessions.get(token) === connection) this.sessions.delete(token);
      });
      for (const waiter of this.waiters.splice(0)) waiter();
    });
  }

  // The connection registered for `token`, waiting for one that is newer than `after`.
  async waitForAgent(token, { timeoutMs = 15000, after = null } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const session = this.sessions.get(token);
      if (session && session !== after && !session.isClosed) return session;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no agent connected with the token within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // Drops every connection and stops listening, as a server that goes away does.
  async stop() {
    for (const session of this.sessions.values()) session.close();
    this.sessions.clear();
    await new Promise((resolve) => {
      this.http.close(() => resolve());
      this.http.closeAllConnections?.();
    });
  }
}

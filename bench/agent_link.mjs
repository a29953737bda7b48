// Remote-device figures of docs/performance.md, against a release build on loopback:
//   1. a 1 GiB download through a test agent against the same file downloaded directly from
//      the storage ("/api/files/download"), both by curl to /dev/null, in MB/s and as a ratio;
//   2. a 1 GiB upload through the agent (512 KiB base64 chunks, one reply each), in MB/s;
//   3. the round trip of "stat" file actions with 64 browser clients on one device, p50/p99;
//   4. the server's resident memory and threads with 1,000 idle agents connected.
// Each figure is the median of ROUNDS rounds (default 3) with the range. The agents run in a
// child process (bench/agent_peer.mjs). Usage:
//   ZANDEL_BIN=build/release/zandel node bench/agent_link.mjs
import { spawn } from "node:child_process";
import { createReadStream } from "node:fs";
import fs from "node:fs/promises";
import path from "node:path";
import { Readable } from "node:stream";
import { fileURLToPath } from "node:url";

import { cookieHeader, createSession, startServer } from "../tests/support/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ROUNDS = Number(process.env.ROUNDS || 3);
const GiB = 1024 * 1024 * 1024;
const MiB = 1024 * 1024;
const IDLE_AGENTS = Number(process.env.IDLE_AGENTS || 1000);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
function summary(values, digits = 0) {
  const sorted = [...values].sort((a, b) => a - b);
  return `${median(values).toFixed(digits)} (${sorted[0].toFixed(digits)}–${sorted.at(-1).toFixed(digits)})`;
}

async function startPeer(url, root, tokens) {
  const child = spawn(process.execPath, [path.join(here, "agent_peer.mjs"), url, root, ...tokens], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (text) => String(text).includes("ready") && resolve());
    child.once("exit", (code) => reject(new Error(`agent peer exited ${code}`)));
  });
  return {
    child,
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

// curl to /dev/null is the browser: a node client would be the limit of both paths.
function timedDownload(url, cookie) {
  return new Promise((resolve, reject) => {
    const child = spawn("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}", "-H", `Cookie: ${cookie.Cookie}`, url]);
    let text = "";
    child.stdout.on("data", (chunk) => (text += chunk));
    child.once("exit", () => {
      const [status, size, speed] = text.split(" ").map(Number);
      if (status !== 200 || size !== GiB) reject(new Error(`download: ${text}`));
      else resolve(speed / 1e6);
    });
  });
}

function processFigures(pid) {
  return fs.readFile(`/proc/${pid}/status`, "utf8").then((text) => ({
    rss_mib: Number(/VmRSS:\s+(\d+)/.exec(text)[1]) / 1024,
    threads: Number(/Threads:\s+(\d+)/.exec(text)[1]),
  }));
}

const server = await startServer({
  config: { agents_enabled: true, sync_writes: false, default_user_quota_mb: 1 << 20 },
});
const db = path.join(server.dir, "zandel.db");
const session = await createSession(db, { username: "bench", role: "user" });
const cookie = cookieHeader(session);
const wsUrl = `ws://127.0.0.1:${server.port}/ws/agent`;
const api = async (route, body) => {
  const response = await fetch(server.baseUrl + route, {
    method: body ? "POST" : "GET",
    headers: cookie,
    body: body && JSON.stringify(body),
  });
  return response.json();
};

const list = await api("/api/agents");
const device = list.agents[0];
const root = path.join(server.dir, "agent-root");
await fs.mkdir(root);
const storage = path.join(server.dir, "storage", "bench");
const big = path.join(root, "big.bin");
{
  const handle = await fs.open(big, "w");
  const block = Buffer.alloc(16 * MiB);
  for (let i = 0; i < block.length; i += 4) block.writeUInt32LE((i * 2654435761) >>> 0, i);
  for (let written = 0; written < GiB; written += block.length) await handle.write(block);
  await handle.close();
}
await fs.link(big, path.join(storage, "big.bin"));
const peer = await startPeer(wsUrl, root, [device.token]);
const before = await processFigures(server.process.pid);

const viaAgent = [];
const direct = [];
for (let round = 0; round < ROUNDS; round++) {
  viaAgent.push(await timedDownload(`${server.baseUrl}/api/agents/stream?agent_id=${device.id}&path=big.bin`, cookie));
  direct.push(await timedDownload(`${server.baseUrl}/api/files/download?name=big.bin`, cookie));
}
const ratios = viaAgent.map((v, i) => v / direct[i]);

const uploads = [];
for (let round = 0; round < ROUNDS; round++) {
  const started = process.hrtime.bigint();
  const response = await fetch(`${server.baseUrl}/api/agents/upload?agent_id=${device.id}&dir=up&name=copy.bin`, {
    method: "POST",
    headers: { ...cookie, "Content-Length": String(GiB) },
    body: Readable.toWeb(createReadStream(big, { highWaterMark: MiB })),
    duplex: "half",
  });
  const answer = await response.json();
  if (answer.size !== GiB) throw new Error(`upload: ${JSON.stringify(answer)}`);
  uploads.push(GiB / (Number(process.hrtime.bigint() - started) / 1e9) / 1e6);
}

// wrk drives the 64 clients: a single node process could not keep 64 loops busy (it spent a
// whole core on fetch alone and was the limit).
const statScript = path.join(server.dir, "stat.lua");
await fs.writeFile(
  statScript,
  `wrk.method = "POST"\nwrk.body = '${JSON.stringify({ agent_id: device.id, action: "stat", path: "big.bin" })}'\n` +
    `wrk.headers["Cookie"] = "${cookie.Cookie}"\n` +
    `done = function(summary, latency, requests)\n` +
    `  io.write(string.format("RESULT %d %d %f %f\\n", summary.requests, summary.errors.status, ` +
    `latency:percentile(50) / 1000, latency:percentile(99) / 1000))\nend\n`,
);
const p50s = [];
const p99s = [];
const rates = [];
for (let round = 0; round < ROUNDS; round++) {
  const output = await new Promise((resolve, reject) => {
    const child = spawn("wrk", ["-t4", "-c64", "-d5s", "-s", statScript, `${server.baseUrl}/api/agents/fs`]);
    let text = "";
    child.stdout.on("data", (chunk) => (text += chunk));
    child.once("exit", (code) => (code === 0 ? resolve(text) : reject(new Error(`wrk exited ${code}`))));
  });
  const [, requests, bad, p50, p99] = /RESULT (\d+) (\d+) ([\d.]+) ([\d.]+)/.exec(output);
  if (Number(bad) !== 0) throw new Error(`stat: ${bad} answers not 200`);
  rates.push(Number(requests) / 5);
  p50s.push(Number(p50));
  p99s.push(Number(p99));
}
await peer.stop();

const idle = [];
let settled = null;
const tokens = [];
for (let i = 0; i < IDLE_AGENTS; i++) {
  tokens.push((await api("/api/agents", { name: `idle ${i}` })).token);
}
for (let round = 0; round < ROUNDS; round++) {
  const crowd = await startPeer(wsUrl, root, tokens);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const online = (await api("/api/agents")).agents.filter((a) => a.is_online).length;
  if (online !== IDLE_AGENTS) throw new Error(`only ${online} agents online`);
  idle.push(await processFigures(server.process.pid));
  if (round === ROUNDS - 1) {
    // The connection burst grew the worker pool (each handshake checks its token on a worker);
    // idle workers retire after 30 s, and what stays is the I/O threads and the pools' floor.
    await new Promise((resolve) => setTimeout(resolve, 35000));
    settled = await processFigures(server.process.pid);
  }
  await crowd.stop();
  await new Promise((resolve) => setTimeout(resolve, 1000));
}
await server.stop();

console.log(`rounds: ${ROUNDS}; server at rest: ${before.rss_mib.toFixed(1)} MiB, ${before.threads} threads`);
console.log(`download 1 GiB through the agent: ${summary(viaAgent)} MB/s (goal >= 500)`);
console.log(`download 1 GiB directly:          ${summary(direct)} MB/s`);
console.log(`agent / direct:                   ${summary(ratios, 2)}`);
console.log(`upload 1 GiB through the agent:   ${summary(uploads)} MB/s (goal >= 150)`);
console.log(
  `stat, 64 clients, one device:     p50 ${summary(p50s, 2)} ms, p99 ${summary(p99s, 2)} ms, ` +
    `${summary(rates)} requests/s`,
);
console.log(
  `${IDLE_AGENTS} idle agents: resident ${summary(idle.map((f) => f.rss_mib), 1)} MiB (goal < 60), ` +
    `threads ${summary(idle.map((f) => f.threads))}; 35 s later: ${settled.rss_mib.toFixed(1)} MiB, ` +
    `${settled.threads} threads`,
);

// The agent program's throughput and memory: a 1 GiB download (one "stream") and a 1 GiB
// upload (512 KiB "write" chunks in base64, one after another, as the server sends them)
// through the built agent on loopback, against the server side of tests/support (node + ws),
// and, as the peer measured in the same run, the same bytes sent over a plain ws connection
// between two node processes' ends on loopback, which bounds what the node side can take.
// Also: the agent's resident memory idle and at its peak during the transfers, and the sizes
// of both executables.
//
// The same transfers are also driven by bench/zda/driver.cpp, a C++ (Beast) server side that
// is faster than node, so that the agent's own rate shows; it is compiled into build/bench on
// first use.
//
// Usage: node bench/zda_transfer.mjs [ROUNDS]   (ZDA_BIN, ZDA_WINDOWS_BIN, BIG_MIB)

import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import fsp from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { WebSocket, WebSocketServer } from "ws";

import { FakeAgentServer } from "../tests/support/fake_agent_server.mjs";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const binary = process.env.ZDA_BIN || path.join(root, "build/asan/zda-linux/zda");
const windowsBinary = process.env.ZDA_WINDOWS_BIN || path.join(root, "build/asan/zda-windows/zda.exe");
const rounds = Number(process.argv[2] || 3);
const bigBytes = Number(process.env.BIG_MIB || 1024) * 1024 * 1024;
const chunk = 524288;
const token = "e".repeat(64);

const { startAgent } = await import("../tests/support/zda_agent.mjs");

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
const fmt = (values, unit) =>
  `${median(values).toFixed(0)} ${unit} (min ${Math.min(...values).toFixed(0)}, max ${Math.max(...values).toFixed(0)})`;

// The peer: the same frames between two ends of a plain ws connection on loopback.
async function peerRates() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false });
  await new Promise((resolve) => wss.once("listening", resolve));
  const url = `ws://127.0.0.1:${wss.address().port}`;
  const serverSide = new Promise((resolve) => wss.once("connection", resolve));
  const client = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((resolve) => client.once("open", resolve));
  const server = await serverSide;
  const frame = randomBytes(256 * 1024);
  // Down: binary frames of 256 KiB from one end, counted at the other.
  const down = await new Promise((resolve) => {
    let got = 0;
    const start = process.hrtime.bigint();
    server.on("message", (data) => {
      got += data.length;
      if (got >= bigBytes) resolve(bigBytes / (Number(process.hrtime.bigint() - start) / 1e9));
    });
    let sent = 0;
    const pump = () => {
      while (sent < bigBytes && client.bufferedAmount < 8 * 1024 * 1024) {
        client.send(frame);
        sent += frame.length;
      }
      if (sent < bigBytes) setTimeout(pump, 0);
    };
    pump();
  });
  server.removeAllListeners("message");
  // Up: 512 KiB chunks as base64 JSON, each answered before the next, as an upload runs.
  const data = randomBytes(chunk);
  client.on("message", (text) => {
    const message = JSON.parse(text.toString());
    Buffer.from(message.data, "base64");
    client.send(JSON.stringify({ id: message.id, action: "write" }));
  });
  const start = process.hrtime.bigint();
  for (let offset = 0; offset < bigBytes; offset += chunk) {
    await new Promise((resolve) => {
      server.once("message", resolve);
      server.send(JSON.stringify({ id: String(offset), action: "write", path: "x", data: data.toString("base64"), offset }) + "\n");
    });
  }
  const up = bigBytes / (Number(process.hrtime.bigint() - start) / 1e9);
  client.close();
  wss.close();
  return { down, up };
}

// The C++ driver: rounds of down and up against one agent; rates in MB/s and the agent's CPU.
async function driverRates(dir) {
  const driver = path.join(root, "build/bench/zda_driver");
  const source = path.join(root, "bench/zda/driver.cpp");
  if (!fs.existsSync(driver) || fs.statSync(driver).mtimeMs < fs.statSync(source).mtimeMs) {
    fs.mkdirSync(path.dirname(driver), { recursive: true });
    execFileSync("g++", ["-O2", "-std=c++20", "-o", driver, source, "-lcrypto", "-pthread"]);
  }
  const child = spawn(driver, [String(rounds), String(bigBytes)], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  let wake = null;
  let pending = "";
  child.stdout.on("data", (chunk) => {
    pending += chunk.toString();
    const parts = pending.split("\n");
    pending = parts.pop();
    lines.push(...parts);
    wake?.();
  });
  const nextLine = async () => {
    while (lines.length === 0) await new Promise((resolve) => (wake = resolve));
    return lines.shift();
  };
  const port = Number((await nextLine()).split(" ")[1]);
  const agent = await startAgent({
    dir,
    binary,
    config: { server_url: `ws://127.0.0.1:${port}/ws/agent`, token, reconnect_delay_seconds: 1 },
  });
  const out = { down: [], up: [], downCpu: [], upCpu: [], peak: 0 };
  const sampler = setInterval(() => (out.peak = Math.max(out.peak, rssKiB(agent.child.pid))), 20);
  let cpu = null;
  let wall = null;
  for (let i = 0; i < 2 * rounds; i++) {
    const line = await nextLine();
    const [kind, rate] = line.split(" ");
    const now = process.hrtime.bigint();
    const used = cpuSeconds(agent.child.pid);
    out[kind].push(Number(rate));
    // CPU over the measure's own duration (bytes / rate).
    const seconds = bigBytes / 1e6 / Number(rate);
    if (cpu !== null) out[`${kind}Cpu`].push((100 * (used - cpu)) / seconds);
    else out[`${kind}Cpu`].push((100 * used) / Math.max(seconds, Number(now - (wall ?? now)) / 1e9));
    cpu = used;
    wall = now;
  }
  clearInterval(sampler);
  await agent.kill();
  child.kill();
  return out;
}

const server = await new FakeAgentServer({ tokens: [token] }).start();
const dir = await fsp.mkdtemp(path.join(os.tmpdir(), "zda-bench-"));
try {
  const block = randomBytes(64 * 1024 * 1024);
  const handle = await fsp.open(path.join(dir, "big.bin"), "w");
  for (let written = 0; written < bigBytes; written += block.length) await handle.write(block);
  await handle.close();
  const agent = await startAgent({
    dir,
    binary,
    config: { server_url: server.url, token, reconnect_delay_seconds: 1 },
  });
  const session = await server.waitForAgent(token);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const idle = rssKiB(agent.child.pid);
  let peak = idle;
  const sampler = setInterval(() => (peak = Math.max(peak, rssKiB(agent.child.pid))), 20);

  const down = [];
  const up = [];
  const peerDown = [];
  const peerUp = [];
  const downCpu = [];
  const upCpu = [];
  const data = randomBytes(chunk);
  for (let round = 0; round < rounds; round++) {
    let got = 0;
    let cpu = cpuSeconds(agent.child.pid);
    let start = process.hrtime.bigint();
    const end = await session.stream({ path: "big.bin", offset: 0, size: bigBytes }, (frame) => (got += frame.length));
    if (got !== bigBytes || (end.error && end.error !== "EOF")) throw new Error(`stream: ${got} bytes, ${end.error}`);
    down.push(bigBytes / (Number(process.hrtime.bigint() - start) / 1e9) / 1e6);
    downCpu.push((100 * (cpuSeconds(agent.child.pid) - cpu)) / (bigBytes / 1e6 / down.at(-1)));
    cpu = cpuSeconds(agent.child.pid);

    start = process.hrtime.bigint();
    for (let offset = 0; offset < bigBytes; offset += chunk) {
      const reply = await session.request({ action: "write", path: "up.bin", data: data.toString("base64"), offset }, 90000);
      if (reply.error) throw new Error(reply.error);
    }
    up.push(bigBytes / (Number(process.hrtime.bigint() - start) / 1e9) / 1e6);
    upCpu.push((100 * (cpuSeconds(agent.child.pid) - cpu)) / (bigBytes / 1e6 / up.at(-1)));
    await fsp.rm(path.join(dir, "up.bin"));

    const peer = await peerRates();
    peerDown.push(peer.down / 1e6);
    peerUp.push(peer.up / 1e6);
  }
  clearInterval(sampler);
  await agent.kill();
  const fast = await driverRates(dir);

  const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
  console.log(`rounds: ${rounds}, file: ${bigBytes / 1048576} MiB, cores: ${os.cpus().length}`);
  console.log(`C++ driver: download ${fmt(fast.down, "MB/s")} (goal 500: ${(median(fast.down) / 500).toFixed(2)}x), agent CPU ${fmt(fast.downCpu, "%")}`);
  console.log(`C++ driver: upload   ${fmt(fast.up, "MB/s")} (goal 150: ${(median(fast.up) / 150).toFixed(2)}x), agent CPU ${fmt(fast.upCpu, "%")}`);
  console.log(`C++ driver: agent peak resident memory ${(fast.peak / 1024).toFixed(1)} MiB`);
  console.log(`node server side: download through the agent: ${fmt(down, "MB/s")}; ws peer ${fmt(peerDown, "MB/s")}; ratio ${ratio(down, peerDown)}; goal 500 MB/s: ${(median(down) / 500).toFixed(2)}x`);
  console.log(`node server side: upload through the agent:   ${fmt(up, "MB/s")}; ws peer ${fmt(peerUp, "MB/s")}; ratio ${ratio(up, peerUp)}; goal 150 MB/s: ${(median(up) / 150).toFixed(2)}x`);
  console.log(`agent CPU during the transfers (% of one core): download ${fmt(downCpu, "%")}, upload ${fmt(upCpu, "%")}`);
  console.log(`agent resident memory: idle ${(idle / 1024).toFixed(1)} MiB (limit 15 MiB: ${(idle / 1024 / 15).toFixed(2)}x), peak during transfers ${(peak / 1024).toFixed(1)} MiB`);
  for (const file of [binary, windowsBinary]) {
    if (fs.existsSync(file)) console.log(`size of ${path.basename(file)}: ${(fs.statSync(file).size / 1048576).toFixed(2)} MiB`);
  }
} finally {
  await server.stop();
  await fsp.rm(dir, { recursive: true, force: true });
}
process.exit(0);

// The agent program against the real server: a user's kit is downloaded as the ZIP the web
// client offers, unpacked into a temporary folder and started as it comes (`./zda` with the
// zda.json the server wrote). Then the file-access routes reach that folder through the link,
// the server restarts and the agent comes back, and a second start with the same token takes
// the device over.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, makeTempDir, skip as noServer, startServer } from "../support/server.mjs";
import { agentBinary } from "../support/zda_agent.mjs";

const run = promisify(execFile);
const skip = noServer || (agentBinary ? false : "the agent program is not built");
const sha = (data) => createHash("sha256").update(data).digest("hex");

describe("the agent program against the server", { skip }, () => {
  let server;
  let token;
  let kit;
  let device;
  const agents = [];

  async function call(route, { method = "GET", body, headers = {} } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { ...cookieHeader(token), ...headers },
      body: body === undefined || typeof body === "string" || body instanceof Uint8Array ? body : JSON.stringify(body),
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    return { status: response.status, bytes, text: bytes.toString("utf8") };
  }
  const fsAction = (action, filePath, data) =>
    call("/api/agents/fs", { method: "POST", body: { agent_id: device.id, action, path: filePath, data } });
  const online = async () => (await call("/api/agents")).text.includes('"is_online":true');

  async function until(check, what, ms = 20000) {
    const deadline = Date.now() + ms;
    while (!(await check())) {
      if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
      await delay(100);
    }
  }
  function startKit() {
    const child = spawn(path.join(kit, "zda"), [], { cwd: kit, stdio: ["ignore", "pipe", "pipe"] });
    const agent = { child, log: "" };
    child.stderr.on("data", (chunk) => (agent.log += chunk));
    child.stdout.on("data", (chunk) => (agent.log += chunk));
    agents.push(agent);
    return agent;
  }
  async function stop(agent) {
    if (agent.child.exitCode === null && agent.child.signalCode === null) {
      const exited = new Promise((resolve) => agent.child.once("exit", resolve));
      agent.child.kill("SIGKILL");
      await exited;
    }
  }

  before(async () => {
    server = await startServer({ config: { agents_enabled: true } });
    token = await createSession(path.join(server.dir, "zandel.db"), { username: "kai", role: "user" });
    const list = JSON.parse((await call("/api/agents")).text);
    device = list.agents[0];
    const bundle = await call(`/api/agents/bundle?agent_id=${device.id}`);
    assert.equal(bundle.status, 200, bundle.text);
    const dir = await makeTempDir();
    await fs.writeFile(path.join(dir, "kit.zip"), bundle.bytes);
    await run("7zz", ["x", "-y", `-o${path.join(dir, "kit")}`, path.join(dir, "kit.zip")]);
    // The kit as the user unpacks it: its files at the top or in one folder.
    kit = path.join(dir, "kit");
    const names = await fs.readdir(kit);
    if (!names.includes("zda") && names.length === 1) kit = path.join(kit, names[0]);
    await fs.chmod(path.join(kit, "zda"), 0o755);
  });
  after(async () => {
    for (const agent of agents) await stop(agent);
    await server?.stop();
  });

  test("the unpacked kit connects and serves its folder through every file route", async () => {
    const agent = startKit();
    await until(online, `device online (agent log:\n${agent.log})`);

    assert.equal((await fsAction("mkdir", "docs")).status, 200);
    const text = Buffer.from("привет, устройство\n");
    assert.equal((await fsAction("write", "docs/hello.txt", text.toString("base64"))).status, 200);
    assert.equal(await fs.readFile(path.join(kit, "docs", "hello.txt"), "utf8"), text.toString());
    const listing = await fsAction("browse", "docs");
    assert.equal(listing.status, 200, listing.text);
    assert.match(listing.text, /hello\.txt/);
    assert.equal((await fsAction("rename", "docs/hello.txt", { new_path: "docs/hi.txt" })).status, 200);
    await fs.access(path.join(kit, "docs", "hi.txt"));
    assert.notEqual((await fsAction("browse", "../..")).status, 200, "the folder's parent is refused");

    // 8 MiB through the upload route in chunks, read back whole and by ranges.
    const big = Buffer.alloc(8 << 20);
    for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE(i, i);
    const up = await call(`/api/agents/upload?agent_id=${device.id}&dir=docs&name=big.bin`, { method: "POST", body: big });
    assert.equal(up.status, 200, up.text);
    assert.equal(sha(await fs.readFile(path.join(kit, "docs", "big.bin"))), sha(big));
    const whole = await call(`/api/agents/stream?agent_id=${device.id}&path=docs/big.bin`);
    assert.equal(sha(whole.bytes), sha(big));
    for (const [range, from, to] of [["bytes=0-0", 0, 1], ["bytes=-1048576", big.length - 1048576, big.length]]) {
      const part = await call(`/api/agents/stream?agent_id=${device.id}&path=docs/big.bin`, { headers: { Range: range } });
      assert.equal(part.status, 206, range);
      assert.ok(part.bytes.equals(big.subarray(from, to)), range);
    }
    assert.equal((await fsAction("delete", "docs")).status, 200);
    await assert.rejects(fs.access(path.join(kit, "docs")));
  });

  test("the agent reconnects after a server restart; a second start with the same token leaves the device answering", async () => {
    await server.stop();
    server = await startServer({ dir: server.dir, config: { agents_enabled: true, listen_port: String(server.port) } });
    await until(online, "device online again after the restart");
    assert.equal((await fsAction("stat", "zda.json")).status, 200);

    const second = startKit();
    await until(async () => agents[0].log.length > 0 && second.log.length > 0, "both agents logged");
    await delay(500);
    assert.equal((await fsAction("stat", "zda.json")).status, 200, "the device still answers");
  });
});

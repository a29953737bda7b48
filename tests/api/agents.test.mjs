// Remote devices end to end: the device list and kit, the agents' WebSocket link, and the file
// routes through a test agent (tests/support/test_agent.mjs) serving a temporary folder. The
// link's time limits are shortened a hundredfold through "agent_time_divisor".

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import { createWriteStream } from "node:fs";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import WebSocket from "ws";

import { cookieHeader, createSession, makeTempDir, skip, sqlQuery, startServer } from "../support/server.mjs";
import { startTestAgent } from "../support/test_agent.mjs";

const MiB = 1024 * 1024;

async function until(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(20);
  }
}

describe("remote devices", { skip }, () => {
  let server;
  let db;
  let ann;
  let bob;
  let wsUrl;

  async function call(route, { method = "GET", body, as = ann, headers = {} } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { ...cookieHeader(as), ...headers },
      body: body === undefined || typeof body === "string" || body instanceof Uint8Array ? body : JSON.stringify(body),
      duplex: "half",
    }).catch((error) => {
      throw new Error(`${method} ${route}: ${error.cause ?? error}`);
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    return { status: response.status, headers: response.headers, bytes, text: bytes.toString("utf8") };
  }
  async function devices(as = ann) {
    const answer = await call("/api/agents", { as });
    assert.equal(answer.status, 200, answer.text);
    return JSON.parse(answer.text);
  }
  async function newDevice(name, as = ann) {
    const answer = await call("/api/agents", { method: "POST", body: { name }, as });
    assert.equal(answer.status, 200, answer.text);
    return JSON.parse(answer.text);
  }
  // A device with a test agent connected to it, serving a fresh folder.
  async function connectedDevice(mode = "normal", options = {}) {
    const device = await newDevice(`dev-${mode}`);
    const root = await makeTempDir();
    const agent = await startTestAgent({ url: wsUrl, token: device.token, root, mode, ...options });
    await until(async () => (await devices()).agents.find((a) => a.id === device.id)?.is_online, "online");
    return { device, root, agent };
  }
  function fsAction(agent_id, action, filePath, data, as = ann) {
    return call("/api/agents/fs", { method: "POST", body: { agent_id, action, path: filePath, data }, as });
  }

  before(async () => {
    server = await startServer({ config: { agents_enabled: true, agent_time_divisor: 100 } });
    db = path.join(server.dir, "zandel.db");
    ann = await createSession(db, { username: "ann", role: "user" });
    bob = await createSession(db, { username: "bob", role: "user" });
    wsUrl = `ws://127.0.0.1:${server.port}/ws/agent`;
  });
  after(() => { if (process.env.AGENT_TEST_LOG) console.error(server?.stderr()); return server?.stop(); });

  describe("devices and kit", () => {
    test("the first listing makes the default device and writes its kit", async () => {
      const list = await devices();
      assert.equal(list.agents.length, 1);
      const [device] = list.agents;
      assert.equal(device.name, "Мой компьютер");
      assert.equal(device.description, "Создан автоматически");
      assert.match(device.token, /^[0-9a-f]{64}$/);
      assert.equal(device.is_online, false);
      assert.equal(device.last_seen, "");
      assert.equal(list.server_url, `ws://127.0.0.1:${server.port}/ws/agent`);
      const kit = path.join(server.dir, "storage", "ann", "ZD Agent");
      const config = await fs.readFile(path.join(kit, "zda.json"), "utf8");
      assert.equal(
        config,
        `{\n  "allowed_root": ".",\n  "chunk_size_kb": 256,\n  "reconnect_delay_seconds": 5,\n` +
          `  "server_url": "${list.server_url}",\n  "token": "${device.token}"\n}`,
      );
      const readme = await fs.readFile(path.join(kit, "README.txt"), "utf8");
      assert.match(readme, /^Zandel Agent \(ZDA\)\n={24}\n\nУстройство: Мой компьютер\nСервер: {5}ws:/);
      for (const [name, mode] of [["zda.exe", 0o755], ["zda", 0o755], ["zda.json", 0o644]]) {
        assert.equal((await fs.stat(path.join(kit, name))).mode & 0o777, mode & ~process.umask(), name);
      }
      // The agent programs of the build, as they were embedded.
      const heads = { zda: "\x7fELF", "zda.exe": "MZ" };
      for (const [name, head] of Object.entries(heads)) {
        const start = (await fs.readFile(path.join(kit, name))).subarray(0, head.length).toString("latin1");
        assert.equal(start, head, name);
      }
      assert.equal((await devices()).agents.length, 1, "a second listing makes no second device");
    });

    test("names are trimmed, defaulted and cut; descriptions are cut", async () => {
      const cases = [
        { name: "   ", description: "", want: "Мой компьютер", wantDescription: "" },
        { name: "  Office ", description: "d".repeat(250), want: "Office", wantDescription: "d".repeat(200) },
        { name: "a".repeat(100), description: "x", want: "a".repeat(80), wantDescription: "x" },
      ];
      for (const c of cases) {
        const answer = await call("/api/agents", { method: "POST", body: { name: c.name, description: c.description } });
        const created = JSON.parse(answer.text);
        assert.equal(created.name, c.want);
        assert.equal(created.description, c.wantDescription);
      }
    });

    test("the bundle of a device holds its own token and name; the kit folder keeps the default's", async () => {
      const office = await newDevice("Office");
      const answer = await call(`/api/agents/bundle?agent_id=${office.id}`);
      assert.equal(answer.status, 200);
      assert.equal(answer.headers.get("content-type"), "application/zip");
      assert.equal(answer.headers.get("content-disposition"), 'attachment; filename="Zandel-ZDA.zip"');
      const dir = await makeTempDir();
      await fs.writeFile(path.join(dir, "kit.zip"), answer.bytes);
      const { execFileSync } = await import("node:child_process");
      execFileSync("unzip", ["-q", "kit.zip"], { cwd: dir });
      assert.deepEqual((await fs.readdir(dir)).sort(), ["README.txt", "kit.zip", "zda", "zda.exe", "zda.json"]);
      assert.match(await fs.readFile(path.join(dir, "zda.json"), "utf8"), new RegExp(office.token));
      assert.match(await fs.readFile(path.join(dir, "README.txt"), "utf8"), /Устройство: Office\n/);
      const kitConfig = await fs.readFile(path.join(server.dir, "storage", "ann", "ZD Agent", "zda.json"), "utf8");
      assert.doesNotMatch(kitConfig, new RegExp(office.token));
      assert.equal((await call(`/api/agents/bundle?agent_id=${office.id}`, { as: bob })).status, 404);
    });

    test("another user's device can be neither deleted nor used", async () => {
      const device = await newDevice("mine");
      const deleted = await call("/api/agents", { method: "DELETE", body: { agent_id: device.id }, as: bob });
      assert.equal(deleted.status, 404);
      assert.equal(deleted.text, "not found\n");
      const used = await fsAction(device.id, "stat", "", undefined, bob);
      assert.equal(used.status, 503);
      assert.equal(used.text, "agent not found\n");
      assert.ok((await devices()).agents.some((a) => a.id === device.id));
    });

    test("an older kit folder is renamed at the next provisioning", async () => {
      const carl = await createSession(db, { username: "carl", role: "user" });
      const old = path.join(server.dir, "storage", "carl", "Агент");
      await fs.mkdir(old, { recursive: true });
      await fs.writeFile(path.join(old, "zd-agent.json"), "{}");
      await devices(carl);
      const kit = path.join(server.dir, "storage", "carl", "ZD Agent");
      const names = (await fs.readdir(kit)).sort();
      assert.deepEqual(names, ["README.txt", "zda", "zda.exe", "zda.json"]);
      await assert.rejects(fs.stat(old));
    });
  });

  describe("the link", () => {
    test("tokens are checked before the upgrade", async () => {
      const cases = [
        { query: "", status: 401, body: "token required\n" },
        { query: "?token=" + "0".repeat(64), status: 401, body: "invalid token\n" },
      ];
      for (const c of cases) {
        const refused = await new Promise((resolve) => {
          const ws = new WebSocket(wsUrl + c.query);
          ws.once("unexpected-response", (request, response) => {
            let text = "";
            response.on("data", (chunk) => (text += chunk));
            response.on("end", () => resolve({ status: response.statusCode, text }));
          });
          ws.once("error", () => {});
        });
        assert.deepEqual(refused, { status: c.status, text: c.body });
      }
      // The line may reach the log a moment after the answer.
      await until(() => /\[AGENT\] unknown token: 00000000\n/.test(server.stderr()), "log line");
      assert.doesNotMatch(server.stderr(), /unknown token: 0{9}/, "only 8 characters of it");
    });

    test("a second connection with the same token replaces the first", async () => {
      const { device, root, agent } = await connectedDevice();
      const second = await startTestAgent({ url: wsUrl, token: device.token, root });
      await agent.closed;
      await delay(50);
      assert.equal((await devices()).agents.find((a) => a.id === device.id).is_online, true);
      assert.equal((await fsAction(device.id, "stat", "")).status, 200);
      await second.close();
      await until(async () => !(await devices()).agents.find((a) => a.id === device.id).is_online, "offline");
      assert.equal((await fsAction(device.id, "stat", "")).text, "agent offline\n");
      const seen = await sqlQuery(db, `SELECT last_seen FROM agents WHERE id = ${device.id}`);
      assert.ok(seen[0].last_seen);
    });

    test("deleting a connected device closes its link", async () => {
      const { device, agent } = await connectedDevice();
      const answer = await call("/api/agents", { method: "DELETE", body: { agent_id: device.id } });
      assert.equal(answer.status, 200);
      assert.equal(answer.text, "");
      await agent.closed;
      await assert.rejects(startTestAgent({ url: wsUrl, token: device.token, root: "/nonexistent" }), { status: 401 });
    });

    test("deleting the device's user closes its link", async () => {
      const carl = await createSession(db, { username: "carl", role: "user" });
      const admin = await createSession(db, { username: "root", role: "admin" });
      const device = await newDevice("carl-pc", carl);
      const agent = await startTestAgent({ url: wsUrl, token: device.token, root: await makeTempDir() });
      await until(async () => (await devices(carl)).agents.find((a) => a.id === device.id)?.is_online, "online");
      const removed = await call("/api/admin/delete-user", { method: "POST", body: { username: "carl" }, as: admin });
      assert.equal(removed.status, 200, removed.text);
      const open = delay(10000).then(() => { throw new Error("the link of a deleted user's device is still open"); });
      await Promise.race([agent.closed, open]);
      await assert.rejects(startTestAgent({ url: wsUrl, token: device.token, root: "/nonexistent" }), { status: 401 });
    });

    test("bad frames end at most the sender's link, never the server or other links", async () => {
      const { device: good } = await connectedDevice();
      const frames = [
        ["invalid JSON", (ws) => ws.send("{not json")],
        ["unknown id", (ws) => ws.send(JSON.stringify({ id: "ffffffffffffffff", action: "x", data: 1 }))],
        ["binary without a stream", (ws) => ws.send(randomBytes(1000), { binary: true })],
        ["flood of unsolicited replies", (ws) => { for (let i = 0; i < 5000; i++) ws.send(`{"id":"${i}","action":"x"}`); }],
        ["100 MiB text frame", (ws) => ws.send(Buffer.alloc(100 * MiB, 0x61).toString("latin1"))],
      ];
      for (const [what, send] of frames) {
        const { device, agent } = await connectedDevice();
        send(agent.ws);
        const answer = await fsAction(good.id, "stat", "");
        assert.equal(answer.status, 200, `${what}: other device still served`);
        if (what === "100 MiB text frame") {
          await agent.closed;
        } else {
          // The reply queues up behind whatever the sender sent before it.
          await until(
            async () => (await fsAction(device.id, "stat", "")).status === 200,
            `${what}: sender still served`,
            30000,
          );
          await agent.close();
        }
      }
      assert.equal((await call("/api/version")).status, 200);
    });
  });

  describe("file access", () => {
    let device;
    let root;
    let agent;
    before(async () => ({ device, root, agent } = await connectedDevice()));

    test("every file action reaches the device", async () => {
      await fs.writeFile(path.join(root, "a.txt"), "hello");
      const steps = [
        { action: "mkdir", path: "d/e", check: async () => assert.ok((await fs.stat(path.join(root, "d/e"))).isDirectory()) },
        { action: "write", path: "d/w.txt", data: Buffer.from("written").toString("base64"), check: async () => assert.equal(await fs.readFile(path.join(root, "d/w.txt"), "utf8"), "written") },
        { action: "copy", path: "a.txt", data: { dest_path: "d/copy.txt" }, check: async () => assert.equal(await fs.readFile(path.join(root, "d/copy.txt"), "utf8"), "hello") },
        { action: "rename", path: "d/copy.txt", data: { new_path: "d/renamed.txt" }, check: async () => assert.ok(await fs.stat(path.join(root, "d/renamed.txt"))) },
        { action: "move", path: "d/renamed.txt", data: { dest_path: "moved.txt" }, check: async () => assert.ok(await fs.stat(path.join(root, "moved.txt"))) },
        { action: "delete", path: "moved.txt", check: async () => await assert.rejects(fs.stat(path.join(root, "moved.txt"))) },
        { action: "stat", path: "a.txt", reply: { size: 5, is_dir: false } },
        { action: "info", path: "", data: { q: "<&>" }, reply: { root: "sandbox", echo: { q: "<&>" } } },
      ];
      for (const step of steps) {
        const answer = await fsAction(device.id, step.action, step.path, step.data);
        assert.equal(answer.status, 200, `${step.action}: ${answer.text}`);
        const reply = JSON.parse(answer.text);
        assert.equal(reply.action, step.action);
        assert.match(reply.id, /^[0-9a-f]{16}$/);
        if (step.reply) assert.deepEqual(reply.data, step.reply);
        await step.check?.();
      }
      const listing = JSON.parse((await fsAction(device.id, "browse", "")).text).data;
      assert.deepEqual(listing.map((e) => [e.name, e.is_dir]).sort(), [["a.txt", false], ["d", true]]);
      assert.match(listing.find((e) => e.name === "a.txt").mod_time, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    });

    test("refusals of the file action route", async () => {
      const cases = [
        { body: { agent_id: device.id, action: "Browse", path: "" }, status: 400, text: "action not allowed\n" },
        { body: { agent_id: device.id, action: "exec", path: "" }, status: 400, text: "action not allowed\n" },
        { body: "{", status: 400, text: "bad json\n" },
        { body: { agent_id: device.id, action: "stat", path: "missing" }, status: 400, match: /ENOENT/ },
        { body: { agent_id: 999999, action: "stat", path: "" }, status: 503, text: "agent not found\n" },
        { method: "GET", status: 405, text: "method not allowed\n" },
        { body: "x".repeat(9 * MiB), status: 400, text: "bad json\n" },
      ];
      for (const c of cases) {
        const answer = await call("/api/agents/fs", { method: c.method ?? "POST", body: c.body });
        assert.equal(answer.status, c.status, JSON.stringify(c.body)?.slice(0, 80));
        if (c.text) assert.equal(answer.text, c.text);
        if (c.match) assert.match(answer.text, c.match);
      }
    });

    test("downloads honour ranges", async () => {
      const size = 3 * MiB + 123;
      const bytes = randomBytes(size);
      await fs.writeFile(path.join(root, "big.bin"), bytes);
      await fs.writeFile(path.join(root, "empty.txt"), "");
      const cases = [
        { range: undefined, status: 200, start: 0, end: size - 1 },
        { range: "bytes=0-0", status: 206, start: 0, end: 0 },
        { range: `bytes=${size - MiB}-`, status: 206, start: size - MiB, end: size - 1 },
        { range: `bytes=${size - 10}-${size + 5000}`, status: 206, start: size - 10, end: size - 1 },
        { range: "bytes=0-99,200-299", status: 206, start: 0, end: 99 },
        { range: `bytes=-${MiB}`, status: 206, start: size - MiB, end: size - 1 },
        { range: `bytes=${size + 10}-`, status: 416, start: 0, end: -1 },
      ];
      for (const c of cases) {
        const answer = await call(`/api/agents/stream?agent_id=${device.id}&path=big.bin`, {
          headers: c.range ? { Range: c.range } : {},
        });
        assert.equal(answer.status, c.status, c.range);
        assert.equal(answer.headers.get("accept-ranges"), "bytes");
        if (c.status === 416) {
          assert.equal(answer.headers.get("content-range"), `bytes */${size}`);
          continue;
        }
        assert.ok(answer.bytes.equals(bytes.subarray(c.start, c.end + 1)), c.range);
        if (c.status === 206) assert.equal(answer.headers.get("content-range"), `bytes ${c.start}-${c.end}/${size}`);
      }
      const empty = await call(`/api/agents/stream?agent_id=${device.id}&path=empty.txt`);
      assert.equal(empty.status, 200);
      assert.equal(empty.headers.get("content-length"), "0");
      const folder = await call(`/api/agents/stream?agent_id=${device.id}&path=`);
      assert.deepEqual([folder.status, folder.text], [400, "is a directory\n"]);
    });

    test("a download names the file in its disposition", async () => {
      await fs.writeFile(path.join(root, "отчёт 2024.pdf"), "%PDF");
      const answer = await call(`/api/agents/stream?agent_id=${device.id}&path=${encodeURIComponent("отчёт 2024.pdf")}&download=1`);
      assert.equal(answer.headers.get("content-type"), "application/pdf");
      assert.equal(answer.headers.get("content-disposition"), "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%202024.pdf");
    });

    test("a page of the device shown inline never runs with the viewer's session", async () => {
      await fs.writeFile(path.join(root, "page.html"), "<script>fetch('/api/auth/status')</script>");
      for (const download of ["", "&download=1"]) {
        const answer = await call(`/api/agents/stream?agent_id=${device.id}&path=page.html${download}`);
        assert.equal(answer.status, 200);
        const policy = answer.headers.get("content-security-policy");
        assert.equal(/(^|;\s*|\s)sandbox(\s|;|$)/.test(policy), download === "", policy);
      }
    });

    test("upload names are cleaned and refused as needed", async () => {
      const cases = [
        { dir: "up", name: "a/b.txt", status: 200, written: "up/a/b.txt" },
        { dir: "up2", name: "\\a\\b.txt", status: 200, written: "up2/a/b.txt" },
        { dir: "", name: "a/../b.txt", status: 200, written: "b.txt" },
        { dir: "", name: "../x", status: 400 },
        { dir: "", name: "/../x", status: 400 },
        { dir: "", name: "a/../../x", status: 400 },
        { dir: "", name: "", status: 400, text: "name required\n" },
      ];
      for (const c of cases) {
        const answer = await call(`/api/agents/upload?agent_id=${device.id}&dir=${encodeURIComponent(c.dir)}&name=${encodeURIComponent(c.name)}`, { method: "POST", body: "content" });
        assert.equal(answer.status, c.status, c.name);
        if (c.text) assert.equal(answer.text, c.text);
        if (c.status === 200) {
          assert.deepEqual(JSON.parse(answer.text), { path: c.written, size: 7 });
          assert.equal(await fs.readFile(path.join(root, c.written), "utf8"), "content");
        } else if (!c.text) {
          assert.equal(answer.text, "bad name\n");
        }
      }
    });

    test("a 300 MiB upload arrives whole, in chunks of 512 KiB", async () => {
      const size = 300 * MiB + 5;
      const source = path.join(await makeTempDir(), "upload.bin");
      const hash = createHash("sha256");
      await new Promise((resolve, reject) => {
        const out = createWriteStream(source);
        out.on("error", reject);
        out.on("finish", resolve);
        const block = randomBytes(MiB);
        for (let i = 0; i < 300; i++) {
          hash.update(block);
          out.write(block);
        }
        const tail = Buffer.from("tail!");
        hash.update(tail);
        out.end(tail);
      });
      const { createReadStream } = await import("node:fs");
      const { Readable } = await import("node:stream");
      const response = await fetch(`${server.baseUrl}/api/agents/upload?agent_id=${device.id}&dir=big&name=upload.bin`, {
        method: "POST",
        headers: { ...cookieHeader(ann), "Content-Length": String(size) },
        body: Readable.toWeb(createReadStream(source)),
        duplex: "half",
      });
      assert.equal(response.status, 200, await response.clone().text());
      assert.deepEqual(await response.json(), { path: "big/upload.bin", size });
      const writes = agent.requests.filter((r) => r.action === "write" && r.path === "big/upload.bin");
      assert.equal(writes.length, 601);
      assert.equal(writes[0].offset, undefined, "the first chunk carries no offset");
      writes.forEach((w, i) => i > 0 && assert.equal(w.offset, i * 512 * 1024));
      const written = await fs.readFile(path.join(root, "big/upload.bin"));
      assert.equal(createHash("sha256").update(written).digest("hex"), hash.digest("hex"));
    });
  });

  describe("devices that misbehave", () => {
    test("an error from the device is answered 400 with its text", async () => {
      const { device } = await connectedDevice("error");
      const answer = await fsAction(device.id, "browse", "");
      assert.deepEqual([answer.status, answer.text], [400, "agent says no\n"]);
      const download = await call(`/api/agents/stream?agent_id=${device.id}&path=x`);
      assert.deepEqual([download.status, download.text], [400, "agent says no\n"]);
    });

    test("a device that never answers runs into the time limits", async () => {
      const { device, agent } = await connectedDevice("silent");
      const cases = [
        () => fsAction(device.id, "browse", ""),
        () => call(`/api/agents/stream?agent_id=${device.id}&path=x`),
        () => call(`/api/agents/upload?agent_id=${device.id}&name=a/b`, { method: "POST", body: "x" }),
      ];
      for (const run of cases) {
        const answer = await run();
        assert.deepEqual([answer.status, answer.text], [504, "agent timeout\n"]);
      }
      assert.ok(agent.requests.length >= 3);
    });

    test("a request waiting when the device goes away fails at once", async () => {
      const { device, agent } = await connectedDevice("silent");
      const started = Date.now();
      const pending = fsAction(device.id, "browse", "");
      await until(() => agent.requests.length > 0, "request sent");
      agent.close();
      const answer = await pending;
      assert.deepEqual([answer.status, answer.text], [504, "agent disconnected\n"]);
      assert.ok(Date.now() - started < 250, "before the 300 ms limit");
    });

    test("a device that drops the link mid-stream cuts the download short", async () => {
      const { device, root } = await connectedDevice("cut-stream");
      await fs.writeFile(path.join(root, "f.bin"), randomBytes(2 * MiB));
      const response = await fetch(`${server.baseUrl}/api/agents/stream?agent_id=${device.id}&path=f.bin`, {
        headers: cookieHeader(ann),
      });
      assert.equal(response.status, 200);
      await assert.rejects(response.arrayBuffer());
      await until(() => /\[AGENT\] stream f\.bin: agent disconnected/.test(server.stderr()), "log line");
    });
  });

  describe("with agents disabled", () => {
    let off;
    let token;
    before(async () => {
      off = await startServer({ config: { agents_enabled: false } });
      token = await createSession(path.join(off.dir, "zandel.db"), { username: "ann", role: "user" });
    });
    after(() => off?.stop());

    test("the routes answer as switched off", async () => {
      const get = (route, init = {}) => fetch(off.baseUrl + route, { headers: cookieHeader(token), ...init });
      const cases = [
        ["/api/agents", {}, 403, "agents disabled\n"],
        ["/ws/agent?token=x", {}, 403, "agents disabled\n"],
        ["/api/agents/fs", { method: "POST", body: JSON.stringify({ agent_id: 1, action: "stat" }) }, 503, "agent not found\n"],
      ];
      for (const [route, init, status, text] of cases) {
        const response = await get(route, init);
        assert.deepEqual([response.status, await response.text()], [status, text], route);
      }
      await assert.rejects(fs.stat(path.join(off.dir, "storage", "ann", "ZD Agent")));
    });
  });
});

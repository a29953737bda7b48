// The agent program end to end: the built zda executable, started from a kit folder, against
// the small server side of the link in tests/support/fake_agent_server.mjs (loopback only).
// Every action of the protocol, the refusals that keep it inside its folder, streams with
// ranges, uploads in chunks, reconnection, replacement by a second agent, TLS, the command line,
// and what the executables link against.

import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import fsp from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { FakeAgentServer } from "../support/fake_agent_server.mjs";
import {
  agentBinary,
  buildFolder,
  kitConfig,
  runAgentCommand,
  skip,
  startAgent,
  tempFolder,
  windowsAgentBinary,
} from "../support/zda_agent.mjs";

const run = promisify(execFile);
const b64 = (text) => Buffer.from(text).toString("base64");
const sha = (buffer) => createHash("sha256").update(buffer).digest("hex");
const token = "a".repeat(64);

async function streamAll(session, filePath, offset, size, frames = []) {
  const parts = [];
  const end = await session.stream({ path: filePath, offset, size }, (data) => {
    frames.push(data.length);
    parts.push(data);
  });
  return { end, data: Buffer.concat(parts), frames };
}

describe("agent against the link's server side", { skip }, () => {
  let server;
  let agent;
  let session;
  let root;
  let outside;

  before(async () => {
    server = await new FakeAgentServer({ tokens: [token] }).start();
    root = await tempFolder();
    outside = await tempFolder("zda-outside-");
    await fsp.writeFile(path.join(outside, "secret.txt"), "outside data");
    agent = await startAgent({
      dir: root,
      config: { server_url: server.url, token, reconnect_delay_seconds: 1 },
    });
    session = await server.waitForAgent(token);
  });
  after(async () => {
    await agent?.kill();
    await server?.stop();
  });

  test("file actions change the shared folder as asked", async () => {
    const steps = [
      ["mkdir", "docs/deep/er", undefined],
      ["write", "docs/deep/er/a.txt", b64("hello")],
      ["write", "docs/deep/er/a.txt", b64(" world"), { offset: 5 }],
      ["write", "docs/empty.txt", ""],
      ["mkdir", "docs", undefined], // an existing folder is success
      ["copy", "docs/deep", { dest_path: "docs/copy" }],
      ["rename", "docs/copy/er/a.txt", { new_path: "b.txt" }], // a bare name stays in its folder
      ["rename", "docs/copy/er/b.txt", { new_path: "docs/c.txt" }],
      ["mkdir", "target", undefined],
      ["move", "docs/copy", { dest_path: "target" }], // into an existing folder
      ["copy", "docs/c.txt", { dest_path: "target/d.txt" }], // to a new name
      ["delete", "target/copy/er", undefined],
    ];
    for (const [action, filePath, data, extra] of steps) {
      const reply = await session.request({ action, path: filePath, data, ...extra });
      assert.equal(reply.error ?? "", "", `${action} ${filePath}: ${reply.error}`);
    }
    const read = (p) => fs.readFileSync(path.join(root, p), "utf8");
    assert.equal(read("docs/deep/er/a.txt"), "hello world");
    assert.equal(read("docs/empty.txt"), "");
    assert.equal(read("docs/c.txt"), "hello world");
    assert.equal(read("target/d.txt"), "hello world");
    assert.ok(fs.statSync(path.join(root, "target/copy")).isDirectory());
    assert.ok(!fs.existsSync(path.join(root, "target/copy/er")));
    assert.ok(!fs.existsSync(path.join(root, "docs/copy")));

    const listing = await session.request({ action: "browse", path: "docs" });
    assert.equal(listing.error ?? "", "");
    assert.deepEqual(
      listing.data.map((e) => [e.name, e.is_dir, e.size]),
      [
        ["c.txt", false, 11],
        ["deep", true, 0],
        ["empty.txt", false, 0],
      ],
    );
    for (const entry of listing.data) assert.match(entry.mod_time, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    const stat = await session.request({ action: "stat", path: "/docs/c.txt" });
    assert.equal(stat.data.size, 11);
    assert.equal(stat.data.is_dir, false);
    const rootStat = await session.request({ action: "stat", path: "/" });
    assert.equal(rootStat.data.is_dir, true);

    const info = await session.request({ action: "info", path: "", data: {} });
    assert.equal(info.data.system, "linux");
    assert.equal(info.data.root, root);
    assert.match(info.data.version, /^\d+\.\d+\.\d+/);
    assert.ok(info.data.name.length > 0);
    assert.ok(info.data.total_bytes > 0 && info.data.free_bytes >= 0);
  });

  test("paths that leave the shared folder are refused and change nothing", async () => {
    await fsp.symlink("/", path.join(root, "to-root"));
    await fsp.symlink(outside, path.join(root, "to-outside"));
    await fsp.symlink("to-outside", path.join(root, "chain1"));
    await fsp.symlink("chain1", path.join(root, "chain2"));
    await fsp.mkdir(path.join(root, "keep"));
    const cases = [
      ["browse", "../", undefined],
      ["stat", "../" + path.basename(outside) + "/secret.txt", undefined],
      ["write", "a/../../x.txt", b64("x")],
      ["browse", "/etc", undefined], // rooted in the shared folder, which has no etc
      ["stat", "C:\\Windows", undefined],
      ["browse", "\\\\host\\share", undefined],
      ["browse", "//host/share", undefined],
      ["stat", "%2e%2e/secret.txt", undefined],
      ["stat", "keep\u0000/x", undefined],
      ["browse", "to-root/etc", undefined],
      ["stat", "to-root", undefined],
      ["stat", "chain2/secret.txt", undefined],
      ["write", "to-outside/new.txt", b64("x")],
      ["mkdir", "to-outside/newdir", undefined],
      ["delete", "to-outside/secret.txt", undefined],
      ["copy", "to-outside/secret.txt", { dest_path: "keep/stolen.txt" }],
      ["move", "keep", { dest_path: "to-outside/keep" }],
      ["rename", "keep", { new_path: "../keep" }],
      ["delete", "", undefined],
      ["delete", "/", undefined],
      ["rename", "/", { new_path: "other" }],
      ["move", ".", { dest_path: "keep" }],
      ["copy", "keep", { dest_path: "keep/inner" }],
    ];
    for (const [action, filePath, data] of cases) {
      const reply = await session.request({ action, path: filePath, data });
      assert.ok(reply.error, `${action} ${JSON.stringify(filePath)} was not refused`);
      assert.equal(reply.data, undefined);
    }
    const stream = await streamAll(session, "chain2/secret.txt", 0, 100);
    assert.ok(stream.end.error && stream.end.error !== "EOF");
    assert.equal(stream.data.length, 0);

    assert.deepEqual(fs.readdirSync(outside), ["secret.txt"]);
    assert.ok(fs.statSync(path.join(root, "keep")).isDirectory());
    assert.deepEqual(fs.readdirSync(path.join(root, "keep")), []);
    // The listing leaves out links that lead out; deleting such a link removes the link only.
    const listing = await session.request({ action: "browse", path: "" });
    assert.equal(listing.error ?? "", "");
    const names = listing.data.map((e) => e.name);
    for (const link of ["to-root", "to-outside", "chain1", "chain2"]) assert.ok(!names.includes(link));
    const removed = await session.request({ action: "delete", path: "chain2" });
    assert.equal(removed.error ?? "", "");
    assert.ok(!fs.existsSync(path.join(root, "chain2")));
    assert.equal(fs.readFileSync(path.join(outside, "secret.txt"), "utf8"), "outside data");
  });

  test("streams send the asked range in frames of the chunk size, then one text frame", async () => {
    const big = randomBytes(8 * 1024 * 1024 + 12345);
    await fsp.writeFile(path.join(root, "big.bin"), big);
    const ranges = [
      [0, big.length],
      [0, 100],
      [1000, 300000],
      [big.length - 10, 10],
      [big.length - 10, 5000], // beyond the end: what there is
    ];
    for (const [offset, size] of ranges) {
      const { end, data, frames } = await streamAll(session, "big.bin", offset, size);
      const want = big.subarray(offset, Math.min(big.length, offset + size));
      assert.ok(end.error === undefined || end.error === "EOF", `range ${offset}+${size}: ${end.error}`);
      assert.equal(data.length, want.length, `range ${offset}+${size}`);
      assert.equal(sha(data), sha(want));
      assert.ok(frames.every((n) => n > 0 && n <= 256 * 1024));
    }
    for (const [filePath, message] of [
      ["docs", /not a file|directory/i],
      ["missing.bin", /no such file/i],
    ]) {
      const { end, data } = await streamAll(session, filePath, 0, 10);
      assert.match(end.error, message);
      assert.equal(data.length, 0);
    }
    assert.equal(session.strayBinary, 0);
  });

  test("a 1 GiB file streams whole and in ranges near its end", async () => {
    // Sparse, so that making it costs nothing; marks at known places prove the order of bytes.
    const size = 1024 * 1024 * 1024 + 3;
    const marks = [0, 256 * 1024 - 1, 512 * 1024 * 1024, size - 1];
    const handle = await fsp.open(path.join(root, "huge.bin"), "w");
    await handle.truncate(size);
    for (const [i, at] of marks.entries()) await handle.write(Buffer.from([i + 1]), 0, 1, at);
    await handle.close();
    for (const [offset, length] of [
      [0, size],
      [size - 1000, 1000],
      [512 * 1024 * 1024 - 2, 5],
    ]) {
      let position = offset;
      const seen = [];
      const end = await session.stream({ path: "huge.bin", offset, size: length }, (data) => {
        for (const [i, at] of marks.entries()) {
          if (at >= position && at < position + data.length) seen.push([i, data[at - position]]);
        }
        position += data.length;
      });
      assert.ok(end.error === undefined || end.error === "EOF", end.error);
      assert.equal(position - offset, length);
      const want = marks
        .map((at, i) => [i, at])
        .filter(([, at]) => at >= offset && at < offset + length)
        .map(([i]) => [i, i + 1]);
      assert.deepEqual(seen, want);
    }
    await fsp.rm(path.join(root, "huge.bin"));
  });

  test("requests are answered while a stream runs and replies find their ids", async () => {
    await fsp.mkdir(path.join(root, "many"), { recursive: true });
    for (let i = 0; i < 20; i++) await fsp.writeFile(path.join(root, "many", `f${i}`), "x".repeat(i));
    let streamDone = false;
    let firstFrames = 0;
    const stream = session
      .stream({ path: "big.bin", offset: 0, size: 8 * 1024 * 1024 }, () => (firstFrames += 1))
      .then((end) => {
        streamDone = true;
        return end;
      });
    const replies = await Promise.all(
      Array.from({ length: 20 }, (_, i) => session.request({ action: "stat", path: `many/f${i}` })),
    );
    replies.forEach((reply, i) => assert.equal(reply.data.size, i));
    const end = await stream;
    assert.ok(end.error === undefined || end.error === "EOF");
    assert.ok(streamDone && firstFrames > 0);
  });

  test("a 32 MiB upload in chunks of 512 KiB with offsets makes the whole file", async () => {
    const data = randomBytes(64 * 524288 + 777);
    await session.request({ action: "mkdir", path: "up/load" });
    for (let offset = 0; offset < data.length; offset += 524288) {
      const chunk = data.subarray(offset, offset + 524288);
      const reply = await session.request(
        { action: "write", path: "up/load/file.bin", data: chunk.toString("base64"), offset },
        90000,
      );
      assert.equal(reply.error ?? "", "");
    }
    assert.equal(sha(fs.readFileSync(path.join(root, "up/load/file.bin"))), sha(data));
    const bad = await session.request({ action: "write", path: "up/x.bin", data: "not base64!" });
    assert.match(bad.error, /base64/);
  });

  test("the agent comes back after the server restarts", async () => {
    const port = server.port;
    await server.stop();
    await agent.waitForLog(/disconnected/);
    server = await new FakeAgentServer({ tokens: [token] }).start(port);
    session = await server.waitForAgent(token, { timeoutMs: 20000 });
    const reply = await session.request({ action: "stat", path: "docs" });
    assert.equal(reply.data.is_dir, true);
  });

  test("a second agent with the same token replaces the first", async () => {
    const first = session;
    const otherRoot = await tempFolder();
    await fsp.writeFile(path.join(otherRoot, "second.txt"), "2");
    const second = await startAgent({
      dir: otherRoot,
      config: { server_url: server.url, token, reconnect_delay_seconds: 60 },
    });
    try {
      const replaced = await server.waitForAgent(token, { after: first });
      await first.closed;
      const info = await replaced.request({ action: "info", path: "" });
      assert.equal(info.data.root, otherRoot);
    } finally {
      await second.kill();
    }
    session = await server.waitForAgent(token, { timeoutMs: 20000 });
  });
});

describe("agent refused by the server", { skip }, () => {
  test("a refused token is reported plainly and retried", async () => {
    const server = await new FakeAgentServer({ tokens: [token] }).start();
    const agent = await startAgent({
      config: { server_url: server.url, token: "b".repeat(64), reconnect_delay_seconds: 1 },
    });
    try {
      await agent.waitForLog(/HTTP 401 "invalid token".*token/);
      const deadline = Date.now() + 10000;
      while (server.refused.length < 2 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.ok(server.refused.length >= 2, "the agent did not try again");
      assert.ok(!agent.log.includes("b".repeat(64)), "the token was written into the log");
    } finally {
      await agent.kill();
      await server.stop();
    }
  });
});

describe("agent over TLS", { skip }, () => {
  test("the certificate is verified against the trusted roots", async (t) => {
    const dir = await tempFolder();
    try {
      execFileSync("openssl", [
        "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", path.join(dir, "key.pem"),
        "-out", path.join(dir, "cert.pem"),
      ], { stdio: "ignore" });
    } catch {
      t.skip("the openssl command is not installed");
      return;
    }
    const tls = { key: fs.readFileSync(path.join(dir, "key.pem")), cert: fs.readFileSync(path.join(dir, "cert.pem")) };
    const server = await new FakeAgentServer({ tokens: [token], tls }).start();
    const config = { server_url: server.url, token, reconnect_delay_seconds: 1 };
    const untrusted = await startAgent({ config });
    try {
      await untrusted.waitForLog(/certificate is not trusted/);
      assert.equal(server.sessions.size, 0);
    } finally {
      await untrusted.kill();
    }
    const trusted = await startAgent({ config, env: { SSL_CERT_FILE: path.join(dir, "cert.pem") } });
    try {
      const session = await server.waitForAgent(token);
      const reply = await session.request({ action: "stat", path: "" });
      assert.equal(reply.data.is_dir, true);
    } finally {
      await trusted.kill();
      await server.stop();
    }
  });
});

describe("agent command line", { skip }, () => {
  const good = { server_url: "ws://127.0.0.1:9/ws/agent", token };

  test("a missing or broken configuration stops with a message and status 2", async () => {
    const cases = [
      [undefined, /cannot read .*zda\.json/],
      ["{", /not valid JSON/],
      ["[]", /not a JSON object/],
      [kitConfig({ ...good, token: "" }), /"token" is missing/],
      [kitConfig({ ...good, server_url: "http://x/ws/agent" }), /ws:\/\/ or wss:\/\//],
      [kitConfig({ ...good, chunk_size_kb: 0 }), /"chunk_size_kb" must lie between/],
      [kitConfig({ ...good, reconnect_delay_seconds: "5" }), /whole number/],
      [kitConfig({ ...good, allowed_root: "no-such-folder" }), /allowed_root/],
    ];
    for (const [configText, message] of cases) {
      const { code, stderr } = await runAgentCommand({ configText });
      assert.equal(code, 2, `${configText}: ${stderr}`);
      assert.match(stderr, message);
    }
  });

  test("--version, --help and unknown options", async () => {
    const version = fs.readFileSync(new URL("../../VERSION", import.meta.url), "utf8").trim();
    const cases = [
      [["--version"], 0, new RegExp(`^zda ${version.replaceAll(".", "\\.")} \\(linux\\)\\n$`)],
      [["--help"], 0, /--sandbox PATH[\s\S]*--install[\s\S]*--uninstall/],
    ];
    for (const [args, wantCode, output] of cases) {
      const { code, stdout } = await runAgentCommand({ args });
      assert.equal(code, wantCode);
      assert.match(stdout, output);
    }
    const bad = await runAgentCommand({ args: ["--bogus"] });
    assert.equal(bad.code, 2);
    assert.match(bad.stderr, /unknown option --bogus/);
  });

  test("--sandbox writes the folder into the configuration and keeps the rest", async () => {
    const share = await tempFolder("zda-share-");
    const configText = kitConfig({ ...good, extra_key: [1, { b: 2, a: 1 }] });
    const { code, dir } = await runAgentCommand({ configText, args: ["--sandbox", share] });
    assert.equal(code, 0);
    const text = fs.readFileSync(path.join(dir, "zda.json"), "utf8");
    assert.equal(text, kitConfig({ ...good, extra_key: [1, { a: 1, b: 2 }], allowed_root: share }));
    const missing = await runAgentCommand({ dir, args: ["--sandbox", path.join(share, "nope")] });
    assert.equal(missing.code, 2);
    assert.equal(fs.readFileSync(path.join(dir, "zda.json"), "utf8"), text);
  });

  test("--install writes a user unit and enables it; --uninstall removes it", async () => {
    const home = await tempFolder("zda-home-");
    const bin = path.join(home, "bin");
    await fsp.mkdir(bin);
    const calls = path.join(home, "calls.txt");
    await fsp.writeFile(
      path.join(bin, "systemctl"),
      `#!/bin/sh\necho "$@" >> '${calls}'\n`,
      { mode: 0o755 },
    );
    const env = { XDG_CONFIG_HOME: path.join(home, "config"), PATH: `${bin}:${process.env.PATH}` };
    const installed = await runAgentCommand({ config: good, args: ["--install"], env });
    assert.equal(installed.code, 0, installed.stderr);
    const unit = fs.readFileSync(path.join(home, "config/systemd/user/zda.service"), "utf8");
    assert.match(unit, new RegExp(`ExecStart="${path.join(installed.dir, "zda")}"`));
    assert.match(unit, /WantedBy=default\.target/);
    assert.match(fs.readFileSync(calls, "utf8"), /--user enable --now zda\.service/);
    const removed = await runAgentCommand({ dir: installed.dir, args: ["--uninstall"], env });
    assert.equal(removed.code, 0, removed.stderr);
    assert.ok(!fs.existsSync(path.join(home, "config/systemd/user/zda.service")));

    // Without a working systemctl the unit is written and the failure said, not hidden.
    await fsp.writeFile(path.join(bin, "systemctl"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
    const failed = await runAgentCommand({ dir: installed.dir, args: ["--install"], env });
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, /could not enable it/);
  });
});

describe("agent executables", { skip }, () => {
  test("the Linux agent needs only the C library and libgcc_s, of glibc 2.34 at most", async () => {
    const { stdout } = await run("ldd", [agentBinary]);
    const libraries = stdout
      .split("\n")
      .map((line) => line.trim().split(/\s+/)[0])
      .filter(Boolean);
    // libgcc_s comes with every Debian and Ubuntu system (package libgcc-s1, priority required).
    const allowed =
      /^(linux-vdso\.so\.1|\/lib64\/ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1)$/;
    for (const library of libraries) assert.match(library, allowed, `links ${library}`);
    // Ubuntu 22.04 has glibc 2.35, Debian 12 has 2.36: the agent must ask for no newer symbol.
    const { stdout: symbols } = await run("objdump", ["-T", agentBinary], { maxBuffer: 64 << 20 });
    const versions = [...symbols.matchAll(/GLIBC_2\.(\d+)/g)].map((m) => Number(m[1]));
    assert.ok(Math.max(...versions) <= 34, `needs glibc 2.${Math.max(...versions)}`);
  });

  test("the Windows agent imports only system libraries", { skip: !fs.existsSync(windowsAgentBinary) && "no Windows agent was built" }, async () => {
    const { stdout } = await run("x86_64-w64-mingw32-objdump", ["-p", windowsAgentBinary], {
      maxBuffer: 64 * 1024 * 1024,
    });
    const dlls = [...stdout.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toUpperCase());
    assert.ok(dlls.includes("WINHTTP.DLL"));
    const system = new Set(["KERNEL32.DLL", "MSVCRT.DLL", "WINHTTP.DLL", "ADVAPI32.DLL", "SHELL32.DLL", "USER32.DLL", "WS2_32.DLL"]);
    for (const dll of dlls) assert.ok(system.has(dll), `imports ${dll}`);
  });
});

// The Windows build under Debian's wine, against the same server side: the transport (WinHTTP),
// the handle checks of its shared folder (wine resolves a Unix link in a handle's final path,
// so a link leading out stands in for a junction) and the Windows-only name rules.
const wine = (() => {
  try {
    execFileSync("wine", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();
const wineSkip =
  skip ||
  (!fs.existsSync(windowsAgentBinary) && "no Windows agent was built") ||
  (!wine && "wine is not installed");

describe("Windows agent under wine", { skip: wineSkip }, () => {
  test("serves the actions, streams and refusals over WinHTTP", { timeout: 120000 }, async () => {
    let server = await new FakeAgentServer({ tokens: [token] }).start();
    const outside = await tempFolder("zda-outside-");
    await fsp.writeFile(path.join(outside, "secret.txt"), "outside data");
    const agent = await startAgent({
      binary: windowsAgentBinary,
      command: ["wine"],
      // One prefix for the build folder, made at the first run (several seconds) and kept.
      env: { WINEPREFIX: path.join(buildFolder || outside, "wine-prefix"), WINEDEBUG: "-all" },
      config: { server_url: server.url, token, reconnect_delay_seconds: 1 },
    });
    try {
      await fsp.symlink(outside, path.join(agent.dir, "out"));
      const session = await server.waitForAgent(token, { timeoutMs: 90000 });
      const info = await session.request({ action: "info", path: "" });
      assert.equal(info.data.system, "windows");
      assert.match(info.data.release, /^Windows /);
      const steps = [
        ["mkdir", "a/b", undefined, ""],
        ["write", "a/b/f.txt", b64("hello"), ""],
        ["write", "a/b/f.txt", b64("!"), "", 5],
        ["copy", "a", { dest_path: "c" }, ""],
        ["rename", "c/b/f.txt", { new_path: "g.txt" }, ""],
        ["delete", "a", undefined, ""],
        ["stat", "../x", undefined, /leaves/],
        ["stat", "C:\\Windows", undefined, /drive/],
        ["stat", "\\\\host\\share", undefined, /network/],
        ["stat", "CON", undefined, /device/],
        ["stat", "c/NUL.txt", undefined, /device/],
        ["stat", "c/f.txt:stream", undefined, /":"/],
        ["stat", "out/secret.txt", undefined, /outside/],
        ["write", "out/new.txt", b64("x"), /outside/],
        ["browse", "out", undefined, /outside/],
        ["delete", "/", undefined, /cannot be deleted/],
      ];
      for (const [action, filePath, data, want, offset] of steps) {
        const reply = await session.request({ action, path: filePath, data, offset });
        if (want === "") assert.equal(reply.error ?? "", "", `${action} ${filePath}`);
        else assert.match(reply.error ?? "", want, `${action} ${filePath}`);
      }
      assert.equal(fs.readFileSync(path.join(agent.dir, "c/b/g.txt"), "utf8"), "hello!");
      assert.ok(!fs.existsSync(path.join(agent.dir, "a")));
      assert.deepEqual(fs.readdirSync(outside), ["secret.txt"]);
      const listing = await session.request({ action: "browse", path: "c/b" });
      assert.deepEqual(
        listing.data.map((e) => [e.name, e.size]),
        [["g.txt", 6]],
      );
      assert.match(listing.data[0].mod_time, /^\d{4}-\d\d-\d\d \d\d:\d\d$/);

      const big = randomBytes(3 * 1024 * 1024 + 5);
      await fsp.writeFile(path.join(agent.dir, "big.bin"), big);
      for (const [offset, size] of [
        [0, big.length],
        [1000, 700000],
        [big.length - 5, 100],
      ]) {
        const { end, data, frames } = await streamAll(session, "big.bin", offset, size);
        assert.ok(end.error === undefined || end.error === "EOF", end.error);
        assert.equal(sha(data), sha(big.subarray(offset, offset + size)));
        assert.ok(frames.every((n) => n <= 256 * 1024));
      }

      // The server goes away and comes back on the same port: the agent reconnects.
      const port = server.port;
      await server.stop();
      await agent.waitForLog(/disconnected: /, 30000);
      server = await new FakeAgentServer({ tokens: [token] }).start(port);
      const again = await server.waitForAgent(token, { timeoutMs: 30000 });
      assert.equal((await again.request({ action: "stat", path: "c" })).data.is_dir, true);
    } finally {
      await agent.kill();
      await server.stop();
    }
  });

  test("--install and --uninstall set and clear the user's Run key", { timeout: 120000 }, async () => {
    const dir = await tempFolder();
    const env = { WINEPREFIX: path.join(buildFolder || dir, "wine-prefix"), WINEDEBUG: "-all" };
    const common = { binary: windowsAgentBinary, command: ["wine"], env };
    const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const query = () =>
      run("wine", ["reg", "query", runKey, "/v", "ZandelAgent"], { env: { ...process.env, ...env } })
        .then(({ stdout }) => stdout)
        .catch(() => "");
    const config = { server_url: "ws://127.0.0.1:9/ws/agent", token };
    const installed = await runAgentCommand({ ...common, dir, config, args: ["--install"] });
    assert.equal(installed.code, 0, installed.stderr);
    assert.match(await query(), /ZandelAgent\s+REG_SZ\s+"[A-Z]:\\.*\\zda\.exe"/);
    const removed = await runAgentCommand({ ...common, dir, args: ["--uninstall"] });
    assert.equal(removed.code, 0, removed.stderr);
    assert.doesNotMatch(await query(), /ZandelAgent/);
  });
});

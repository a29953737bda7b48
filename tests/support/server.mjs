// Harness of the black-box API tests: runs the real executable (named by ZANDEL_BIN) in a fresh
// temporary folder with its own config.json on a free loopback port, arranges database states
// that the API cannot reach through the sqlite3 command-line tool, and speaks raw TCP where a
// test needs bytes that no HTTP client would send.
//
// Every server started here is killed in an `after` hook of the test file and, as a last
// resort, when the test process exits, so that no run leaves a process behind.

import { spawn, execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

export const binary = process.env.ZANDEL_BIN || "";

// Pass as the `skip` option of a describe/test: false when the executable is known, else the
// reason shown in the report.
export const skip = binary
  ? false
  : "ZANDEL_BIN is not set: point it at the built zandel executable to run the API tests";

const startTimeoutMs = 20000;
const running = new Set();
const tempDirs = new Set();

after(async () => {
  await Promise.all([...running].map((child) => killChild(child)));
  await Promise.all([...tempDirs].map((dir) => fs.rm(dir, { recursive: true, force: true })));
});
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function killChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    running.delete(child);
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    child.once("exit", () => {
      running.delete(child);
      resolve();
    });
    child.kill("SIGKILL");
  });
}

// A port that was free a moment ago: bound on 127.0.0.1 by the kernel's choice, then released.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A fresh folder under the system's temporary directory, removed after the test file.
export async function makeTempDir() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), "zandel-api-"));
  tempDirs.add(dir);
  return dir;
}

// Writes config.json and extra files into dir. `config` is an object of overrides merged onto
// the defaults (a key set to undefined is left out), a string written verbatim, or null for no
// config.json at all. `files` maps relative paths to contents; a path ending in "/" becomes an
// empty folder. Returns the port named in the written configuration (if any).
async function prepareDir(dir, { config = {}, files = {} }) {
  let port = null;
  if (typeof config === "string") {
    await fs.writeFile(path.join(dir, "config.json"), config);
  } else if (config !== null) {
    const merged = {
      listen_address: "127.0.0.1",
      listen_port: String(await freePort()),
      database_path: "zandel.db",
      storage_directory: "storage",
      ...config,
    };
    for (const key of Object.keys(merged)) {
      if (merged[key] === undefined) delete merged[key];
    }
    port = Number(merged.listen_port);
    await fs.writeFile(path.join(dir, "config.json"), JSON.stringify(merged, null, 2));
  }
  for (const [name, content] of Object.entries(files)) {
    const target = path.join(dir, name);
    if (name.endsWith("/")) {
      await fs.mkdir(target, { recursive: true });
    } else {
      await fs.mkdir(path.dirname(target), { recursive: true });
      await fs.writeFile(target, content);
    }
  }
  return port;
}

function spawnBinary(dir, args, env) {
  const child = spawn(binary, args, {
    cwd: dir,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  const output = { stdout: "", stderr: "" };
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (text) => (output.stdout += text));
  child.stderr.on("data", (text) => (output.stderr += text));
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  const closed = new Promise((resolve) => child.once("close", resolve));
  return { child, output, exited, closed };
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether process `pid` holds the listening socket of `port`. The banner comes before the bind,
// so while another program holds the port a connection would reach that program instead.
async function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    const text = await fs.readFile(table, "utf8").catch(() => "");
    for (const line of text.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== "0A") continue;
      if (parseInt(fields[1].split(":")[1], 16) === port) inodes.add(fields[9]);
    }
  }
  const fds = await fs.readdir(`/proc/${pid}/fd`).catch(() => []);
  for (const fd of fds) {
    const target = await fs.readlink(`/proc/${pid}/fd/${fd}`).catch(() => "");
    const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
    if (inode && inodes.has(inode)) return true;
  }
  return false;
}

// Starts the server and waits until its banner line is out and it holds and answers its port.
// Options: config, files (see prepareDir), args, env (added to the environment), dir (reuse a
// folder, e.g. for a second start on the same database), expectExit (the process may end
// before it is ready: then the result carries `exit` = {code, signal} instead of throwing).
export async function startServer({ config = {}, files = {}, args = [], env, dir, expectExit } = {}) {
  dir ??= await makeTempDir();
  // A port found free can be taken by a parallel test file before the server binds it.
  const portIsOurs = typeof config === "object" && config !== null && !("listen_port" in config);
  for (let attempt = 1; ; attempt++) {
    const server = await launch({ config, files, args, env, dir });
    if (!server.exit || expectExit) return server;
    const collided = /address already in use/i.test(server.stderr());
    if (!(collided && portIsOurs && attempt < 3)) {
      throw new Error(
        `server exited early (${JSON.stringify(server.exit)})\nstdout:\n${server.stdout()}\n` +
          `stderr:\n${server.stderr()}`,
      );
    }
  }
}

async function launch({ config, files, args, env, dir }) {
  let port = await prepareDir(dir, { config, files });
  const { child, output, exited, closed } = spawnBinary(dir, args, env);
  let exit = null;
  exited.then((status) => (exit = status));

  const deadline = Date.now() + startTimeoutMs;
  let ready = false;
  while (!ready && !exit && Date.now() < deadline) {
    const banner = /^Zandel: http:\/\/\S*:(\d+)$/m.exec(output.stdout);
    const bannerPort = banner ? Number(banner[1]) : 0;
    if (banner && (await listensOn(child.pid, bannerPort)) && (await canConnect(bannerPort))) {
      port ??= bannerPort;
      ready = true;
    } else {
      await delay(20);
    }
  }

  const server = {
    dir,
    port,
    baseUrl: port ? `http://127.0.0.1:${port}` : null,
    process: child,
    stdout: () => output.stdout,
    stderr: () => output.stderr,
    exit: null,
    async stop() {
      await killChild(child);
      await closed;
    },
  };
  if (exit) {
    await closed;
    server.exit = exit;
  } else if (!ready) {
    await server.stop();
    throw new Error(
      `server did not become ready\nstdout:\n${output.stdout}\nstderr:\n${output.stderr}`,
    );
  }
  return server;
}

// Runs the executable to completion (version words, fatal start-up errors) and returns
// {code, signal, stdout, stderr, dir}. A process still running after timeoutMs is killed and
// reported with code null.
export async function runOnce({
  config = null,
  files = {},
  args = [],
  env,
  dir,
  timeoutMs = 10000,
} = {}) {
  dir ??= await makeTempDir();
  await prepareDir(dir, { config, files });
  const { child, output, exited, closed } = spawnBinary(dir, args, env);
  const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
  const { code, signal } = await exited;
  clearTimeout(timer);
  await closed;
  return { code, signal, stdout: output.stdout, stderr: output.stderr, dir };
}

// --- database arrangement -------------------------------------------------------------------

function sqlite(dbPath, args, sql) {
  return new Promise((resolve, reject) => {
    const command = ["-cmd", ".timeout 10000", ...args, dbPath];
    const child = execFile("sqlite3", command, (error, stdout, stderr) => {
      if (error) reject(new Error(`sqlite3 failed: ${stderr || error.message}\nSQL: ${sql}`));
      else resolve(stdout);
    });
    child.stdin.end(sql);
  });
}

// Quotes text as an SQL string literal.
export function sqlText(value) {
  return `'${String(value).replaceAll("'", "''")}'`;
}

export async function sqlExec(dbPath, sql) {
  await sqlite(dbPath, [], sql);
}

// Returns the result rows as objects keyed by column name.
export async function sqlQuery(dbPath, sql) {
  const out = await sqlite(dbPath, ["-json"], sql);
  return out.trim() === "" ? [] : JSON.parse(out);
}

export function sha256Hex(text) {
  return createHash("sha256").update(text).digest("hex");
}

// Inserts the user (if missing) and a session for it; the server keeps only the SHA-256 of the
// cookie token, so the row holds the digest and the caller gets the raw token for the
// "session_token" cookie. ageDays back-dates the session.
export async function createSession(dbPath, { username = "admin", role = "admin", ageDays } = {}) {
  const token = randomBytes(32).toString("hex");
  const createdAt =
    ageDays === undefined ? "CURRENT_TIMESTAMP" : `datetime('now', '-${Number(ageDays)} days')`;
  await sqlExec(
    dbPath,
    `INSERT OR IGNORE INTO users (username, email, password, role)
       VALUES (${sqlText(username)}, 'x@example.test', 'x', ${sqlText(role)});
     INSERT INTO sessions (token, username, role, created_at)
       VALUES (${sqlText(sha256Hex(token))}, ${sqlText(username)}, ${sqlText(role)}, ${createdAt});`,
  );
  return token;
}

export function cookieHeader(token) {
  return { Cookie: `session_token=${token}` };
}

// --- raw sockets ----------------------------------------------------------------------------

// Sends `chunks` (one string/Buffer or a list of them, `delayMs` apart; the first at once) over
// one connection to 127.0.0.1:port and collects what comes back until the server closes the
// connection or timeoutMs has passed since connecting. Returns {text, closed, closedAfterMs,
// error}: closed tells whether the server ended the connection (FIN or reset) within the time.
export function rawRequest(port, chunks, { timeoutMs = 5000, delayMs = 0 } = {}) {
  const list = Array.isArray(chunks) ? chunks : [chunks];
  return new Promise((resolve) => {
    const received = [];
    let connectedAt = Date.now();
    let finished = false;
    let error = null;
    const timers = [];
    const socket = net.connect({ host: "127.0.0.1", port });

    const finish = (closed) => {
      if (finished) return;
      finished = true;
      for (const timer of timers) clearTimeout(timer);
      socket.destroy();
      resolve({
        text: Buffer.concat(received).toString("latin1"),
        closed,
        closedAfterMs: closed ? Date.now() - connectedAt : null,
        error,
      });
    };

    socket.on("connect", () => {
      connectedAt = Date.now();
      timers.push(setTimeout(() => finish(false), timeoutMs));
      list.forEach((chunk, index) => {
        const send = () => {
          if (!finished && socket.writable) socket.write(chunk, () => {});
        };
        if (index === 0 || delayMs === 0) send();
        else timers.push(setTimeout(send, index * delayMs));
      });
    });
    socket.on("data", (data) => received.push(data));
    socket.on("end", () => finish(true));
    socket.on("error", (err) => {
      error = err;
      finish(true);
    });
    socket.on("close", () => finish(true));
  });
}

// Usage: node bench/startup_probe.mjs zandel|nginx BINARY RUNS
//
// Starts BINARY RUNS times, each in a fresh temp folder (so the server creates a new
// database), and measures from the spawn call to the first accepted TCP connection (the
// listener is open) and to the first complete HTTP answer. Connection attempts are retried
// back to back, so the figures are within a few tens of microseconds of the real moment.
// Prints one line per run, then median and p95 of both figures.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

const [kind, binary, runsText] = process.argv.slice(2);
const runs = Number(runsText);
if (!["zandel", "nginx"].includes(kind) || !binary || !Number.isInteger(runs) || runs < 1) {
  console.error("usage: node startup_probe.mjs zandel|nginx BINARY RUNS");
  process.exit(2);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function prepare(dir, port) {
  if (kind === "zandel") {
    fs.writeFileSync(
      path.join(dir, "config.json"),
      JSON.stringify({
        listen_address: "127.0.0.1",
        listen_port: String(port),
        database_path: "zandel.db",
        storage_directory: "storage",
      }),
    );
    return { args: [], urlPath: "/api/version" };
  }
  fs.mkdirSync(path.join(dir, "www"));
  fs.mkdirSync(path.join(dir, "logs"));
  fs.writeFileSync(path.join(dir, "www", "index.html"), "ok\n");
  const t = (name) => path.join(dir, "temp-" + name);
  fs.writeFileSync(
    path.join(dir, "nginx.conf"),
    `worker_processes auto;
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${t("body")};
  proxy_temp_path ${t("proxy")};
  fastcgi_temp_path ${t("fastcgi")};
  uwsgi_temp_path ${t("uwsgi")};
  scgi_temp_path ${t("scgi")};
  server { listen 127.0.0.1:${port}; root ${dir}/www; }
}
`,
  );
  return { args: ["-p", dir, "-e", `${dir}/logs/error.log`, "-c", `${dir}/nginx.conf`], urlPath: "/" };
}

function connectOnce(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => resolve(socket));
    socket.once("error", () => {
      socket.destroy();
      resolve(null);
    });
  });
}

// Sends one request on an open socket and resolves when the answer head has arrived.
function firstAnswer(socket, urlPath) {
  return new Promise((resolve, reject) => {
    let text = "";
    socket.on("data", (chunk) => {
      text += chunk.toString("latin1");
      if (text.includes("\r\n\r\n")) {
        const status = text.slice(0, text.indexOf("\r\n"));
        socket.destroy();
        if (/^HTTP\/1\.[01] 200 /.test(status)) resolve();
        else reject(new Error(`unexpected answer: ${status}`));
      }
    });
    socket.on("error", reject);
    socket.on("close", () => reject(new Error("closed without an answer")));
    socket.write(`GET ${urlPath} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
  });
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(killer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

async function runOnce(index) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `startup-${kind}-`));
  fs.chmodSync(dir, 0o755);
  const port = await freePort();
  const { args, urlPath } = prepare(dir, port);
  let exited = null;
  const start = performance.now();
  const child = spawn(binary, args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.once("exit", (code, signal) => (exited = `exit ${code ?? signal}`));
  try {
    let socket = null;
    while (!socket) {
      if (exited) throw new Error(`${kind} ${exited} before listening: ${stderr.trim()}`);
      if (performance.now() - start > 10000) throw new Error(`${kind} not listening after 10 s`);
      socket = await connectOnce(port);
    }
    const listening = performance.now() - start;
    await firstAnswer(socket, urlPath);
    const answered = performance.now() - start;
    if (kind === "zandel" && !fs.existsSync(path.join(dir, "zandel.db"))) {
      throw new Error("no database file was created");
    }
    console.log(`run ${String(index + 1).padStart(3)}: listening ${listening.toFixed(2)} ms, first answer ${answered.toFixed(2)} ms`);
    return { listening, answered };
  } finally {
    await stop(child);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function percentile(sorted, p) {
  // Nearest-rank percentile.
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[rank - 1];
}

const results = [];
for (let i = 0; i < runs; i++) results.push(await runOnce(i));
for (const key of ["listening", "answered"]) {
  const sorted = results.map((r) => r[key]).sort((a, b) => a - b);
  console.log(
    `${kind} ${key === "listening" ? "to listener" : "to first answer"}: ` +
      `median ${percentile(sorted, 50).toFixed(2)} ms, p95 ${percentile(sorted, 95).toFixed(2)} ms, ` +
      `min ${sorted[0].toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms (${runs} runs)`,
  );
}

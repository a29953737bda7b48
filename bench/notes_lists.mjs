// Usage: node bench/notes_lists.mjs [ROUNDS] [REQUESTS]   (env: ZANDEL_BIN, default build/release/zandel)
//
// Latency of the note lists for a user with 10,000 notes in 200 topics (plus 500 notes in a
// vault topic), over one keep-alive connection on loopback: the "all" list (first page and a
// page deep in it), one topic's list, a LIKE search over all plain notes, the topic tree with
// its counts, and a search inside the vault topic (500 notes decrypted in memory). REQUESTS
// sequential requests per case and round; prints per round the median and p99, then the median
// of the round medians with their spread, against the 5 ms limit.
import { execFileSync, spawn } from "node:child_process";
import { createCipheriv, pbkdf2Sync, randomBytes, createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const rounds = Number(process.argv[2] ?? 3);
const requests = Number(process.argv[3] ?? 200);
const binary = process.env.ZANDEL_BIN ?? path.join(import.meta.dirname, "../build/release/zandel");
const limitMs = 5;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zandel-notes-bench-"));
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, "127.0.0.1", () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
fs.writeFileSync(
  path.join(dir, "config.json"),
  JSON.stringify({ listen_address: "127.0.0.1", listen_port: String(port), database_path: "zandel.db", storage_directory: "storage" }),
);
const child = spawn(binary, [], { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
process.on("exit", () => {
  child.kill("SIGKILL");
  // KEEP=1 leaves the database for a look at its query plans.
  if (process.env.KEEP === "1") console.log(`kept ${dir}`);
  else fs.rmSync(dir, { recursive: true, force: true });
});
await new Promise((resolve) => {
  let out = "";
  child.stdout.on("data", (d) => {
    out += d;
    if (out.includes("Zandel: http")) resolve();
  });
});
const db = path.join(dir, "zandel.db");
const sql = (text) => execFileSync("sqlite3", [db], { input: text });

// The user, a session, 200 topics, 10,000 plain notes spread over them, and a vault topic whose
// 500 notes are encrypted as the server stores them (key from the vault row and the password).
const token = randomBytes(32).toString("hex");
const salt = randomBytes(16);
const key = pbkdf2Sync("vault-password", salt, 200000, 32, "sha256");
const verifier = createHash("sha256").update(key).digest("hex");
const seal = (text) => {
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", key, nonce);
  const body = Buffer.concat([cipher.update(text, "utf8"), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]).toString("base64");
};
const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"];
let script = `BEGIN;
INSERT INTO users (username, email, password, role) VALUES ('bench', 'b@example.test', 'x', 'user');
INSERT INTO sessions (token, username, role) VALUES ('${createHash("sha256").update(token).digest("hex")}', 'bench', 'user');
INSERT INTO note_vaults (username, salt, verifier, iterations) VALUES ('bench', x'${salt.toString("hex")}', x'${verifier}', 200000);
`;
for (let t = 1; t <= 200; t++) script += `INSERT INTO note_topics (id, username, parent_id, name) VALUES (${t}, 'bench', ${t > 20 ? (t % 20) + 1 : 0}, 'topic ${t}');\n`;
script += `INSERT INTO note_topics (id, username, parent_id, name, vault) VALUES (201, 'bench', 0, 'vault', 1);\n`;
for (let n = 0; n < 10000; n++) {
  const text = `${words[n % 10]} ${words[(n * 7) % 10]} note ${n} ` + "lorem ipsum ".repeat(20);
  script += `INSERT INTO notes (username, title, content, topic_id, updated_at) VALUES ('bench', 'Note ${n} ${words[n % 10]}', '${text}', ${(n % 200) + 1}, datetime('now', '-${n} seconds'));\n`;
}
for (let n = 0; n < 500; n++) {
  script += `INSERT INTO notes (username, title, content, topic_id, vault) VALUES ('bench', '${seal(`Secret ${n}`)}', '${seal(`${words[n % 10]} hidden text ${n}`)}', 201, 1);\n`;
}
script += "COMMIT;\n";
sql(script);

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function get(route) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    http
      .get({ host: "127.0.0.1", port, path: route, agent, headers: { Cookie: `session_token=${token}` } }, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - started) / 1e6, body: Buffer.concat(chunks) }));
      })
      .on("error", reject);
  });
}
async function post(route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, path: route, method: "POST", agent, headers: { Cookie: `session_token=${token}` } },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}
if ((await post("/api/notes/vault/unlock", { password: "vault-password" })) !== 200) throw new Error("unlock failed");

const cases = [
  ["all, first page", "/api/notes"],
  ["all, page 400 of 500", "/api/notes?page=400"],
  ["one topic", "/api/notes?topic=57"],
  ["search over all (2,000 matches)", "/api/notes?search=hotel"],
  ["search over all (no match)", "/api/notes?search=zulu"],
  ["topic tree and counts", "/api/notes/topics"],
  ["vault topic search (500 decrypted)", "/api/notes?topic=201&search=hidden%20text%2042"],
];
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
console.log(`node ${process.version}; ${os.cpus().length} CPUs; load ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`${rounds} rounds x ${requests} sequential requests per case, one keep-alive connection`);
for (const [label, route] of cases) {
  const first = await get(route);
  if (first.status !== 200) throw new Error(`${route}: ${first.status} ${first.body}`);
  const parsed = JSON.parse(first.body);
  const medians = [];
  const p99s = [];
  for (let r = 0; r < rounds; r++) {
    const times = [];
    for (let i = 0; i < requests; i++) times.push((await get(route)).ms);
    times.sort((a, b) => a - b);
    medians.push(quantile(times, 0.5));
    p99s.push(quantile(times, 0.99));
  }
  const sortedMedians = [...medians].sort((a, b) => a - b);
  const median = sortedMedians[Math.floor(rounds / 2)];
  const size = parsed.notes ? `${parsed.notes.length} notes of ${parsed.total}` : `${parsed.topics.length} topics`;
  console.log(
    `${label.padEnd(36)} median ${median.toFixed(2)} ms (rounds ${medians.map((m) => m.toFixed(2)).join(", ")}), ` +
      `p99 ${[...p99s].sort((a, b) => a - b)[Math.floor(rounds / 2)].toFixed(2)} ms, ${size}, ` +
      `${((median / limitMs) * 100).toFixed(1)} % of the ${limitMs} ms limit`,
  );
}
process.exit(0);

// Usage: node bench/vault_unlock_load.mjs PORT TOKENS_FILE CONCURRENCY SECONDS [WARMUP_SECONDS]
//
// Drives POST /api/notes/vault/unlock on 127.0.0.1:PORT continuously, CONCURRENCY requests in
// flight over keep-alive connections. Each request uses the next session of TOKENS_FILE (one
// token per line, each of its own user with the vault password "vault-password"), round robin,
// so that the per-user limit of ten attempts a minute is not what is measured. Answers completed
// during the warm-up are not counted.
//
// Prints one line
//   RESULT unlocks_per_second=R ok=N other=K p50_ms=.. p99_ms=..
import fs from "node:fs";
import http from "node:http";

const [port, tokensFile, concurrencyArg, secondsArg, warmupArg] = process.argv.slice(2);
const tokens = fs.readFileSync(tokensFile, "utf8").split("\n").filter(Boolean);
const concurrency = Number(concurrencyArg);
const seconds = Number(secondsArg);
const warmup = Number(warmupArg ?? 2);
const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
const body = JSON.stringify({ password: "vault-password" });
const nowMs = () => Number(process.hrtime.bigint() / 1000n) / 1000;

const start = nowMs();
const countFrom = start + warmup * 1000;
const stopAt = countFrom + seconds * 1000;
let next = 0;
let ok = 0;
let other = 0;
const latencies = [];

function one() {
  return new Promise((resolve) => {
    const token = tokens[next++ % tokens.length];
    const sentAt = nowMs();
    const req = http.request(
      { host: "127.0.0.1", port, path: "/api/notes/vault/unlock", method: "POST", agent, headers: { Cookie: `session_token=${token}` } },
      (res) => {
        res.resume();
        res.on("end", () => {
          const at = nowMs();
          if (at >= countFrom && at < stopAt) {
            if (res.statusCode === 200) ok++;
            else other++;
            latencies.push(at - sentAt);
          }
          resolve();
        });
      },
    );
    req.on("error", () => {
      other++;
      resolve();
    });
    req.end(body);
  });
}

async function loop() {
  while (nowMs() < stopAt) await one();
}
await Promise.all(Array.from({ length: concurrency }, loop));
latencies.sort((a, b) => a - b);
const q = (p) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))].toFixed(1) : "n/a");
console.log(`RESULT unlocks_per_second=${(ok / seconds).toFixed(2)} ok=${ok} other=${other} p50_ms=${q(0.5)} p99_ms=${q(0.99)}`);
process.exit(0);

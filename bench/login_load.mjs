// Usage: node bench/login_load.mjs PORT USERNAME PASSWORD CONCURRENCY SECONDS [WARMUP_SECONDS] [FIRST_ADDRESS]
//
// Drives POST /api/auth/login on 127.0.0.1:PORT continuously and counts the answers.
// CONCURRENCY requests are in flight at every moment over keep-alive connections. Each request
// carries its own X-Forwarded-For address (10.x.y.z, counting up from FIRST_ADDRESS), so the
// per-address login limiter never refuses one. Answers completed during the warm-up are not
// counted; after WARMUP + SECONDS no new request starts and those still running are waited for
// but not counted. A 200 without a session cookie counts as a failure.
//
// Prints a per-second series of 200 answers, then one line
//   RESULT logins_per_second=R ok=N answers=M other=K first_address=F next_address=G p50_ms=.. p99_ms=..
// (other = every counted answer that was not a 200 carrying a session cookie, and errors).
// The process gives up and exits by itself 60 s after the end of the measurement.
import http from "node:http";

const [port, username, password, concurrencyArg, secondsArg, warmupArg, firstArg] =
  process.argv.slice(2);
if (!port || !username || !password || !concurrencyArg || !secondsArg) {
  console.error(
    "usage: node bench/login_load.mjs PORT USERNAME PASSWORD CONCURRENCY SECONDS [WARMUP_SECONDS] [FIRST_ADDRESS]",
  );
  process.exit(2);
}
const concurrency = Number(concurrencyArg);
const seconds = Number(secondsArg);
const warmup = Number(warmupArg ?? 2);
const firstAddress = Number(firstArg ?? 1);

const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
const body = JSON.stringify({ username, password });
const nowMs = () => Number(process.hrtime.bigint() / 1000n) / 1000;

let nextAddress = firstAddress;
function forwardedFor() {
  const n = nextAddress++;
  return `10.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
}

setTimeout(() => {
  console.error("login_load: answers still missing 60 s after the end; giving up");
  process.exit(1);
}, (warmup + seconds + 60) * 1000).unref();

const start = nowMs();
const countFrom = start + warmup * 1000;
const stopAt = countFrom + seconds * 1000;
const perSecond = new Array(Math.ceil(seconds)).fill(0);
const statuses = new Map();
const latencies = [];
let ok = 0;
let answers = 0;
let other = 0;

// label: the status code, "200-without-cookie", or "error:CODE".
function record(sentAt, label, good) {
  const at = nowMs();
  if (at < countFrom || at >= stopAt) return;
  answers++;
  const key = String(label);
  statuses.set(key, (statuses.get(key) ?? 0) + 1);
  if (good) {
    ok++;
    perSecond[Math.floor((at - countFrom) / 1000)]++;
    latencies.push(at - sentAt);
  } else {
    other++;
  }
}

function loginOnce() {
  return new Promise((resolve) => {
    const sentAt = nowMs();
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        path: "/api/auth/login",
        method: "POST",
        agent,
        headers: {
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
          "X-Forwarded-For": forwardedFor(),
        },
      },
      (res) => {
        res.resume();
        res.on("end", () => {
          const cookies = res.headers["set-cookie"] ?? [];
          const hasSession = cookies.some((c) => c.startsWith("session_token="));
          const good = res.statusCode === 200 && hasSession;
          const label = res.statusCode === 200 && !hasSession ? "200-without-cookie" : res.statusCode;
          record(sentAt, label, good);
          resolve();
        });
      },
    );
    req.on("error", (err) => {
      record(sentAt, `error:${err.code ?? err.message}`, false);
      resolve();
    });
    req.end(body);
  });
}

async function slot() {
  while (nowMs() < stopAt) {
    await loginOnce();
  }
}

await Promise.all(Array.from({ length: concurrency }, slot));
agent.destroy();

latencies.sort((a, b) => a - b);
const pct = (p) =>
  latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor((p / 100) * latencies.length))].toFixed(1) : "n/a";
console.log(`200 answers per second: ${perSecond.join(" ")}`);
console.log(
  `answers by status: ${[...statuses].map(([k, v]) => `${k}=${v}`).join(" ") || "none"}`,
);
console.log(
  `RESULT logins_per_second=${(ok / seconds).toFixed(1)} ok=${ok} answers=${answers} other=${other}` +
    ` first_address=${firstAddress} next_address=${nextAddress} p50_ms=${pct(50)} p99_ms=${pct(99)}`,
);

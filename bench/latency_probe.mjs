// Usage: node bench/latency_probe.mjs PORT PATH SECONDS [GAP_MS]
//
// A light latency probe: one request at a time to 127.0.0.1:PORT PATH over one keep-alive
// connection, GAP_MS (default 5) between an answer and the next request, for SECONDS. Unlike a
// load generator it adds almost no work to the server, so it measures the latency other
// requests see without competing for the server's cores itself.
// Prints "RESULT samples=N p50_ms=.. p99_ms=.. max_ms=..".
import http from "node:http";

const [port, route, secondsArg, gapArg] = process.argv.slice(2);
const seconds = Number(secondsArg);
const gap = Number(gapArg ?? 5);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const stopAt = Date.now() + seconds * 1000;
const samples = [];

function once() {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    http
      .get({ host: "127.0.0.1", port, path: route, agent }, (res) => {
        res.resume();
        res.on("end", () => resolve(Number(process.hrtime.bigint() - started) / 1e6));
      })
      .on("error", reject);
  });
}

while (Date.now() < stopAt) {
  samples.push(await once());
  await new Promise((r) => setTimeout(r, gap));
}
samples.sort((a, b) => a - b);
const q = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))].toFixed(3);
console.log(`RESULT samples=${samples.length} p50_ms=${q(0.5)} p99_ms=${q(0.99)} max_ms=${samples.at(-1).toFixed(3)}`);
process.exit(0);

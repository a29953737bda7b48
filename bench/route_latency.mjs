// Latency of GET requests, each target on a keep-alive connection of its own: requests go to
// the targets in turn, in blocks, so that all of them see the same machine load. Checks that
// every answer is 200 (and, with --same-size, that all targets answer the same number of bytes,
// for targets that must list the same thing). Prints one JSON line per round with the median
// latency of each target in microseconds.
//
// Usage: node bench/route_latency.mjs [--same-size] PORT REQUESTS ROUNDS COOKIE PATH [COOKIE PATH...]

import http from "node:http";

const args = process.argv.slice(2);
const sameSize = args[0] === "--same-size";
if (sameSize) args.shift();
const [port, requestsArg, roundsArg, ...pairs] = args;
const requests = Number(requestsArg);
const rounds = Number(roundsArg);
const block = Math.min(50, requests);
const targets = [];
for (let i = 0; i < pairs.length; i += 2) {
  targets.push({ cookie: pairs[i], path: pairs[i + 1], agent: new http.Agent({ keepAlive: true, maxSockets: 1 }) });
}

function get({ cookie, path, agent }) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const request = http.get({ host: "127.0.0.1", port, path, agent, headers: { Cookie: cookie } }, (response) => {
      let bytes = 0;
      response.on("data", (chunk) => (bytes += chunk.length));
      response.on("end", () => {
        if (response.statusCode !== 200) reject(new Error(`${path}: ${response.statusCode}`));
        else resolve({ us: Number(process.hrtime.bigint() - started) / 1000, bytes });
      });
    });
    request.on("error", reject);
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const sizes = [];
for (const target of targets) sizes.push((await get(target)).bytes);
if (sameSize && new Set(sizes).size !== 1) throw new Error(`the answers differ in size: ${sizes.join(", ")}`);
for (let i = 0; i < Math.min(500, requests); i++) for (const target of targets) await get(target);

for (let round = 1; round <= rounds; round++) {
  const samples = targets.map(() => []);
  for (let done = 0; done < requests; done += block) {
    for (const [index, target] of targets.entries()) {
      for (let i = 0; i < block; i++) samples[index].push((await get(target)).us);
    }
  }
  console.log(JSON.stringify({ round, median_us: samples.map((s) => +median(s).toFixed(1)), bytes: sizes }));
}
for (const target of targets) target.agent.destroy();

// Usage: node bench/open_idle.mjs PORT [MAX_SECONDS]
//
// Holds idle keep-alive connections to 127.0.0.1:PORT, driven by lines on standard input:
//   open N   open connections until N are held, then print "ready N"
//   status   print "alive N"
//   quit     close every connection and exit
// Each connection sends one complete GET /api/version and reads the whole answer before it
// counts as held, so the server has gone through a full request on it and now keeps it idle.
// The process exits by itself after MAX_SECONDS (default 300) whatever it is told.
import net from "node:net";
import readline from "node:readline";

const port = Number(process.argv[2]);
const maxSeconds = Number(process.argv[3] ?? 300);
if (!Number.isInteger(port) || port <= 0) {
  console.error("usage: node open_idle.mjs PORT [MAX_SECONDS]");
  process.exit(2);
}

// Connections being set up at once; a burst of thousands would overflow the listen backlog.
const IN_FLIGHT = 200;
const REQUEST = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

const held = new Set();

function openOne() {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    let buffered = Buffer.alloc(0);
    let done = false;
    const fail = (err) => {
      if (!done) {
        done = true;
        socket.destroy();
        reject(err);
      }
    };
    socket.setTimeout(15000, () => fail(new Error("timed out waiting for the answer")));
    socket.on("connect", () => socket.write(REQUEST));
    socket.on("error", fail);
    socket.on("close", () => {
      held.delete(socket);
      fail(new Error("closed before the answer was complete"));
    });
    socket.on("data", (chunk) => {
      if (done) return;
      buffered = Buffer.concat([buffered, chunk]);
      const headEnd = buffered.indexOf("\r\n\r\n");
      if (headEnd < 0) return;
      const head = buffered.subarray(0, headEnd).toString("latin1");
      if (!/^HTTP\/1\.1 200 /.test(head)) return fail(new Error(`unexpected answer: ${head.split("\r\n")[0]}`));
      const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
      if (!length) return fail(new Error("answer without Content-Length"));
      if (buffered.length - headEnd - 4 < Number(length[1])) return;
      done = true;
      buffered = null;
      socket.setTimeout(0);
      held.add(socket);
      resolve();
    });
  });
}

async function openUntil(target) {
  let failures = 0;
  let firstError = null;
  let pending = 0;
  const worker = async () => {
    while (held.size + pending < target) {
      pending++;
      try {
        await openOne();
      } catch (err) {
        failures++;
        firstError ??= err;
        if (failures > 100) throw new Error(`too many failed connections, first: ${firstError.message}`);
      } finally {
        pending--;
      }
    }
  };
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  return failures;
}

const deadline = setTimeout(() => {
  console.error(`open_idle: ${maxSeconds} s elapsed, exiting`);
  process.exit(1);
}, maxSeconds * 1000);

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue.then(async () => {
    const [command, argument] = line.trim().split(/\s+/);
    if (command === "open") {
      const failures = await openUntil(Number(argument));
      console.log(`ready ${held.size} retried=${failures}`);
    } else if (command === "status") {
      console.log(`alive ${held.size}`);
    } else if (command === "quit") {
      for (const socket of held) socket.destroy();
      clearTimeout(deadline);
      process.exit(0);
    } else {
      console.log(`unknown command: ${line}`);
    }
  }).catch((err) => {
    console.log(`error ${err.message}`);
    process.exit(1);
  });
});
lines.on("close", () => process.exit(0));

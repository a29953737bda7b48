// Usage: node bench/open_stalled.mjs PORT TOKEN UPLOADS DOWNLOADS [MAX_SECONDS]
//
// Holds stalled clients against 127.0.0.1:PORT with the session TOKEN, driven by lines on
// standard input:
//   open   open UPLOADS uploads (a head and the start of a multipart file, then silence) and
//          DOWNLOADS downloads of big.bin (the start of the answer is read, then nothing more);
//          print "ready U D" once all are held
//   quit   close every connection and exit
// The process exits by itself after MAX_SECONDS (default 600) whatever it is told.
import net from "node:net";
import readline from "node:readline";

const [port, token, uploads, downloads] = [
  Number(process.argv[2]),
  process.argv[3],
  Number(process.argv[4]),
  Number(process.argv[5]),
];
const maxSeconds = Number(process.argv[6] ?? 600);
if (!Number.isInteger(port) || !token || !Number.isInteger(uploads) || !Number.isInteger(downloads)) {
  console.error("usage: node open_stalled.mjs PORT TOKEN UPLOADS DOWNLOADS [MAX_SECONDS]");
  process.exit(2);
}

// Connections being set up at once; a burst of thousands would overflow the listen backlog.
const IN_FLIGHT = 200;
const cookie = `Cookie: session_token=${token}\r\n`;
const boundary = "stalledboundary";
const uploadHead = (i) =>
  `POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n${cookie}` +
  `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 100000000\r\n\r\n` +
  `--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="stalled${i}.bin"\r\n\r\n` +
  "x".repeat(1000);
const downloadHead = `GET /api/files/download?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n${cookie}\r\n`;

const held = new Set();

// Sends `head`; resolves at once, or with `waitForAnswer` once the first answer bytes came (the
// socket then stops reading).
function openOne(head, waitForAnswer) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.setTimeout(30000, () => reject(new Error("no answer within 30 s")));
    socket.on("error", reject);
    socket.on("close", () => {
      held.delete(socket);
      reject(new Error("closed by the server"));
    });
    socket.on("connect", () => {
      socket.write(head);
      if (!waitForAnswer) {
        held.add(socket);
        resolve();
      }
    });
    socket.once("data", (chunk) => {
      socket.pause();
      socket.setTimeout(0);
      if (!chunk.toString("latin1").startsWith("HTTP/1.1 200 ")) {
        reject(new Error(`unexpected answer: ${chunk.toString("latin1").split("\r\n")[0]}`));
        return;
      }
      held.add(socket);
      resolve();
    });
  });
}

async function openAll(count, open) {
  let next = 0;
  const worker = async () => {
    while (next < count) {
      await open(next++);
    }
  };
  await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, count) }, worker));
}

const deadline = setTimeout(() => {
  console.error(`open_stalled: ${maxSeconds} s elapsed, exiting`);
  process.exit(1);
}, maxSeconds * 1000);

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on("line", (line) => {
  queue = queue
    .then(async () => {
      const command = line.trim();
      if (command === "open") {
        await openAll(downloads, () => openOne(downloadHead, true));
        await openAll(uploads, (i) => openOne(uploadHead(i), false));
        console.log(`ready ${uploads} ${downloads} held=${held.size}`);
      } else if (command === "quit") {
        for (const socket of held) socket.destroy();
        clearTimeout(deadline);
        process.exit(0);
      } else {
        console.log(`unknown command: ${line}`);
      }
    })
    .catch((err) => {
      console.log(`error ${err.message}`);
      process.exit(1);
    });
});
lines.on("close", () => process.exit(0));

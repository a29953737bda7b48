#!/usr/bin/env node
// Writes the gzip form of embedded static files, for the server to send to browsers that
// accept it.
//
//   node precompress.mjs LIST
//
// LIST holds "<source file>\t<output file>" lines. Each output is the source at the highest
// gzip level, without a name or time in its header, so the bytes (and the ETag made from them)
// depend on the content alone.

import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

const [list] = process.argv.slice(2);
if (!list) {
  process.stderr.write("precompress: usage: precompress.mjs LIST\n");
  process.exit(1);
}
for (const line of fs.readFileSync(list, "utf8").split("\n")) {
  if (!line) continue;
  const [source, output] = line.split("\t");
  const packed = zlib.gzipSync(fs.readFileSync(source), { level: 9 });
  fs.mkdirSync(path.dirname(output), { recursive: true });
  fs.writeFileSync(output, packed);
}

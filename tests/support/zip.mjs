// A minimal writer of ZIP archives (stored or deflated entries) for tests that need entries no archiver
// would write: names that climb out of the destination, drive prefixes, false sizes.

import { crc32, deflateRawSync } from "node:zlib";

const deflated = new WeakMap();

// Deflates each distinct Buffer once, so many entries of the same large data stay cheap.
function deflateOnce(data) {
  if (!deflated.has(data)) deflated.set(data, deflateRawSync(data, { level: 1 }));
  return deflated.get(data);
}

// entries: [{ name, data = "", dir = false, deflate = false, declaredSize, dosTime = 0x6000,
// dosDate = 0x5821 }]. declaredSize overrides the uncompressed size in both headers (the data
// stays as given).
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, "utf8");
    const plain = Buffer.isBuffer(entry.data) ? entry.data : Buffer.from(entry.data ?? "");
    const crc = crc32(plain);
    const size = entry.declaredSize ?? plain.length;
    const method = entry.deflate ? 8 : 0;
    const data = entry.deflate ? deflateOnce(plain) : plain;
    const time = entry.dosTime ?? 0x6000;
    const date = entry.dosDate ?? 0x5821;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(time, 10);
    local.writeUInt16LE(date, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt16LE(time, 12);
    central.writeUInt16LE(date, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(entry.dir ? 0x10 : 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// The entries of a ZIP archive as {name, size} (the raw name, the uncompressed size), in the
// order of its central directory (an archive without a trailing comment, as the server writes
// them).
export function zipEntries(archive) {
  const end = archive.length - 22;
  if (end < 0 || archive.readUInt32LE(end) !== 0x06054b50) throw new Error("no end record");
  const count = archive.readUInt16LE(end + 10);
  let offset = archive.readUInt32LE(end + 16);
  const names = [];
  for (let i = 0; i < count; i++) {
    if (archive.readUInt32LE(offset) !== 0x02014b50) throw new Error("bad central header");
    const nameLength = archive.readUInt16LE(offset + 28);
    const extraLength = archive.readUInt16LE(offset + 30);
    const commentLength = archive.readUInt16LE(offset + 32);
    const name = archive.subarray(offset + 46, offset + 46 + nameLength).toString("latin1");
    names.push({ name, size: archive.readUInt32LE(offset + 24) });
    offset += 46 + nameLength + extraLength + commentLength;
  }
  return names;
}

export function zipEntryNames(archive) {
  return zipEntries(archive).map((entry) => entry.name);
}

// Files the preview tests (and the client benchmark) make at run time: PDFs of any page count
// (one with a password, through qpdf), office packages as ZIPs of minimal XML, a WAV tone and a
// PNG picture. Nothing here is a copy of an outside file.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

import JSZip from "jszip";

// A PDF whose pages each say "Page N" in large type; `width`/`height` in points.
export function makePdf(pages, { width = 595, height = 842 } = {}) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add("");
  const pagesId = add("");
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const kids = [];
  for (let n = 1; n <= pages; n++) {
    const text = `BT /F1 64 Tf 80 ${height - 200} Td (Page ${n}) Tj ET 0 0 1 rg 80 120 ${Math.min(40 * n, width - 160)} 40 re f`;
    const content = add(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${pagesId} 0 R /MediaBox [0 0 ${width} ${height}] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesId} 0 R >>`;
  objects[pagesId - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${pages} >>`;
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// The same PDF encrypted with a user password (qpdf, from Debian).
export function makeLockedPdf(pages, password) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "zandel-pdf-"));
  try {
    fs.writeFileSync(path.join(dir, "in.pdf"), makePdf(pages));
    execFileSync("qpdf", ["--encrypt", password, `${password}-owner`, "256", "--", path.join(dir, "in.pdf"), path.join(dir, "out.pdf")]);
    return fs.readFileSync(path.join(dir, "out.pdf"));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const escapeXml = (text) => String(text).replace(/[<>&"]/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;" })[c]);

// A DOCX of paragraphs: [{style?, text}] (text "" makes an empty paragraph).
export async function makeDocx(paragraphs) {
  const zip = new JSZip();
  const w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const body = paragraphs
    .map(({ style, text }) => {
      const props = style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : "";
      const runs = text ? text.split("|").map((part) => `<w:r><w:t xml:space="preserve">${escapeXml(part)}</w:t></w:r>`).join("") : "";
      return `<w:p>${props}${runs}</w:p>`;
    })
    .join("");
  zip.file("[Content_Types].xml", `<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>`);
  zip.file("word/document.xml", `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${w}"><w:body>${body}</w:body></w:document>`);
  return zip.generateAsync({ type: "nodebuffer" });
}

// An XLSX of sheets, each a list of rows of cells: strings go to the shared strings, numbers
// are numbers, {inline: "x"} an inline string.
export async function makeXlsx(sheets) {
  const zip = new JSZip();
  const ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const shared = [];
  const sharedIndex = new Map();
  const column = (i) => (i >= 26 ? column(Math.floor(i / 26) - 1) : "") + String.fromCharCode(65 + (i % 26));
  sheets.forEach((rows, s) => {
    const xml = rows
      .map((cells, r) => {
        const inner = cells
          .map((value, c) => {
            const ref = `${column(c)}${r + 1}`;
            if (value === null) return "";
            if (typeof value === "number") return `<c r="${ref}"><v>${value}</v></c>`;
            if (typeof value === "object") return `<c r="${ref}" t="inlineStr"><is><t>${escapeXml(value.inline)}</t></is></c>`;
            if (!sharedIndex.has(value)) {
              sharedIndex.set(value, shared.length);
              shared.push(value);
            }
            return `<c r="${ref}" t="s"><v>${sharedIndex.get(value)}</v></c>`;
          })
          .join("");
        return `<row r="${r + 1}">${inner}</row>`;
      })
      .join("");
    zip.file(`xl/worksheets/sheet${s + 1}.xml`, `<?xml version="1.0"?><worksheet xmlns="${ns}"><sheetData>${xml}</sheetData></worksheet>`);
  });
  zip.file("xl/sharedStrings.xml", `<?xml version="1.0"?><sst xmlns="${ns}">${shared.map((t) => `<si><t>${escapeXml(t)}</t></si>`).join("")}</sst>`);
  return zip.generateAsync({ type: "nodebuffer", compression: "DEFLATE" });
}

// A PPTX of slides, each a list of paragraphs ([] for a slide of pictures only).
export async function makePptx(slides) {
  const zip = new JSZip();
  const a = "http://schemas.openxmlformats.org/drawingml/2006/main";
  const p = "http://schemas.openxmlformats.org/presentationml/2006/main";
  slides.forEach((paragraphs, i) => {
    const text = paragraphs.map((t) => `<a:p><a:r><a:t>${escapeXml(t)}</a:t></a:r></a:p>`).join("");
    zip.file(`ppt/slides/slide${i + 1}.xml`, `<?xml version="1.0"?><p:sld xmlns:p="${p}" xmlns:a="${a}"><p:cSld><p:spTree><p:sp><p:txBody>${text}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>`);
  });
  return zip.generateAsync({ type: "nodebuffer" });
}

// A mono 16-bit WAV of a sine tone.
export function makeWav(seconds, frequency = 440, rate = 8000) {
  const samples = Math.round(seconds * rate);
  const buffer = Buffer.alloc(44 + samples * 2);
  buffer.write("RIFF", 0);
  buffer.writeUInt32LE(36 + samples * 2, 4);
  buffer.write("WAVEfmt ", 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(1, 22);
  buffer.writeUInt32LE(rate, 24);
  buffer.writeUInt32LE(rate * 2, 28);
  buffer.writeUInt16LE(2, 32);
  buffer.writeUInt16LE(16, 34);
  buffer.write("data", 36);
  buffer.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buffer.writeInt16LE(Math.round(Math.sin((2 * Math.PI * frequency * i) / rate) * 12000), 44 + i * 2);
  return buffer;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An RGB PNG with a diagonal gradient and a few rings, to see zoom and position at a glance.
export function makePng(width, height) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const o = y * (width * 3 + 1) + 1 + x * 3;
      const ring = Math.floor(Math.hypot(x - width / 2, y - height / 2) / 24) % 2;
      raw[o] = Math.round((x / width) * 255);
      raw[o + 1] = ring ? 180 : 90;
      raw[o + 2] = Math.round((y / height) * 255);
    }
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Multipart bodies as a browser's upload form sends them, built by hand so that tests control
// every byte (names, RFC 2231 "filename*", binary content).

export const boundary = "zandelTestBoundary42";

// A multipart body from [{name, value}] or [{name: "files", filename, content, filenameStar}].
export function multipart(parts) {
  const chunks = [];
  for (const part of parts) {
    let disposition = `form-data; name="${part.name}"`;
    if (part.filename !== undefined) disposition += `; filename="${part.filename}"`;
    if (part.filenameStar !== undefined) disposition += `; filename*=utf-8''${encodeURIComponent(part.filenameStar)}`;
    chunks.push(Buffer.from(`--${boundary}\r\nContent-Disposition: ${disposition}\r\n\r\n`));
    chunks.push(Buffer.isBuffer(part.content) ? part.content : Buffer.from(part.content ?? part.value ?? ""));
    chunks.push(Buffer.from("\r\n"));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return Buffer.concat(chunks);
}

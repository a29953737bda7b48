// Text preview: the first 512 KiB through a byte range, shown as text (never as markup), or a
// note that the file is binary when a zero byte comes early.

import { el } from "../dom.js";
import { formatSize } from "../format.js";
import { extensionOf } from "../settings.js";

export const previewTextLimit = 524288;
const sniffBytes = 65536;

/** @typedef {{text: string} | {binary: true}} TextStart */

/**
 * Reads the start of a file for the preview: at most `previewTextLimit` bytes (a server that
 * ignores the range still yields no more than that is shown). Throws with the answer's status
 * on failure.
 * @param {string} url
 * @param {AbortSignal} signal
 * @returns {Promise<{bytes: Uint8Array}>}
 */
export async function readStart(url, signal) {
  const response = await fetch(url, { headers: { Range: `bytes=0-${previewTextLimit - 1}` }, signal });
  if (response.status !== 200 && response.status !== 206) {
    const text = (await response.text().catch(() => "")).trim();
    throw new Error(text || `HTTP ${response.status}`);
  }
  const bytes = new Uint8Array(await response.arrayBuffer());
  return { bytes: bytes.length > previewTextLimit ? bytes.subarray(0, previewTextLimit) : bytes };
}

/** True when a zero byte occurs among the first 64 KiB. @param {Uint8Array} bytes */
export function looksBinary(bytes) {
  return bytes.subarray(0, sniffBytes).includes(0);
}

/**
 * The preview of a text file's start: a preformatted block, with the note of how much is shown
 * when the file is longer; or the binary card.
 * @param {{name: string, size: number}} entry
 * @param {Uint8Array} bytes
 * @param {(HTMLElement | null)} download the download link to offer on the binary card
 */
export function textView(entry, bytes, download) {
  if (looksBinary(bytes)) {
    return el(
      "div",
      { class: "preview-note" },
      el("p", { text: `Бинарный файл · ${formatSize(entry.size)} · ${extensionOf(entry.name).toUpperCase()}` }),
      download,
    );
  }
  let text = new TextDecoder("utf-8").decode(bytes);
  if (entry.size > bytes.length) {
    text += `\n\n… показано ${formatSize(bytes.length)} из ${formatSize(entry.size)}`;
  }
  return el("pre", { class: "preview-text", text });
}

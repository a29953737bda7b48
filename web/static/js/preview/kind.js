// What the preview panel and the viewer windows do with a file, decided from its extension. The
// table is checked in order and the first match wins, so a user who adds "txt" to the image list
// gets pictures, not text.

import { extensionList, extensionOf, settings } from "../settings.js";

/** @typedef {"image"|"video"|"audio"|"pdf"|"docx"|"xlsx"|"pptx"|"archive"|"text"|"other"} PreviewKind */

const audioExtensions = ["mp3", "wav", "flac", "aac", "oga"];
const archiveExtensions = ["zip", "7z", "rar"];
const previewTextExtensions = [
  "txt", "md", "json", "xml", "html", "css", "js", "ts", "jsx", "tsx", "py", "go", "java", "c", "cpp",
  "h", "hpp", "cs", "rb", "php", "sh", "bat", "sql", "ini", "cfg", "conf", "yaml", "yml", "toml", "log",
  "csv", "tsv", "env",
];

/** The extensions the code editor opens (the preview's text list is narrower). */
export const editorExtensions = [
  "txt", "md", "json", "xml", "html", "htm", "css", "scss", "less", "js", "mjs", "cjs", "ts", "tsx",
  "jsx", "py", "python", "go", "java", "c", "cc", "cpp", "cxx", "h", "hpp", "cs", "rb", "php", "phtml",
  "sh", "bash", "zsh", "bat", "cmd", "sql", "ini", "cfg", "conf", "toml", "yaml", "yml", "env", "csv",
  "tsv", "log",
];

/** Office files in the sense of the office site. */
export const officeSiteExtensions = [
  "docx", "doc", "odt", "rtf", "txt", "fodt", "xlsx", "xls", "ods", "csv", "fods", "pptx", "ppt", "odp",
  "fodp",
];

/** Files at or above this size are never fetched to be shown as text. */
export const textPreviewSizeLimit = 134217728;

/**
 * @param {string} name
 * @returns {PreviewKind}
 */
export function previewKind(name) {
  const ext = extensionOf(name);
  if (!ext) return "other";
  if (extensionList(settings.imageExtensions()).includes(ext)) return "image";
  if (extensionList(settings.videoExtensions()).includes(ext)) return "video";
  if (audioExtensions.includes(ext)) return "audio";
  if (extensionList(settings.pdfExtensions()).includes(ext)) return "pdf";
  if (ext === "docx") return "docx";
  if (ext === "xlsx" || ext === "xlsm") return "xlsx";
  if (ext === "pptx") return "pptx";
  if (archiveExtensions.includes(ext)) return "archive";
  if (previewTextExtensions.includes(ext)) return "text";
  return "other";
}

/** @param {string} name */
export function isHtml(name) {
  const ext = extensionOf(name);
  return ext === "html" || ext === "htm";
}

/** @param {PreviewKind} kind */
export function isOfficeKind(kind) {
  return kind === "docx" || kind === "xlsx" || kind === "pptx";
}

// The browser-local settings: every local-storage key the client uses, its default and the
// values it accepts. Readers always return a usable value; a stored value outside the allowed
// set reads as the default.

/** @param {string} key */
function raw(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/**
 * @param {string} key
 * @param {string | null} value null removes the key
 */
export function store(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // Private modes may refuse storage; the setting then lasts for this page only.
  }
}

/** @param {string} key @param {boolean} fallback */
function flag(key, fallback) {
  const value = raw(key);
  if (value === "1") return true;
  if (value === "0") return false;
  return fallback;
}

/** @param {string} key @param {boolean} on */
export function storeFlag(key, on) {
  store(key, on ? "1" : "0");
}

/**
 * @param {string} key
 * @param {number[]} allowed
 * @param {number} fallback
 */
function choice(key, allowed, fallback) {
  const value = Number(raw(key));
  return raw(key) !== null && allowed.includes(value) ? value : fallback;
}

/** @param {number} from @param {number} to @param {number} step */
function steps(from, to, step) {
  const out = [];
  for (let v = from; v <= to; v += step) out.push(v);
  return out;
}

export const defaultImageExtensions = "jpg,jpeg,png,gif,webp,svg,bmp";
export const defaultVideoExtensions = "mp4,webm,ogg,mov,mkv";
export const defaultPdfExtensions = "pdf";
export const audioExtensions = ["mp3", "wav", "flac", "m4a", "aac", "oga", "opus"];
// The office site used when the user set none.
export const defaultOfficeBase = "https://office.example.com";

export const toolbarPositions = ["top", "bottom", "left", "right"];
export const previewWidths = steps(20, 50, 5);
export const previewScales = steps(75, 200, 25);
export const compactWidths = [900, 1024, 1152, 1280, 1366, 1600, 1920];

export const settings = {
  toolbarPosition() {
    const value = raw("toolbarPosition");
    return value && toolbarPositions.includes(value) ? value : "top";
  },
  previewWidth: () => choice("previewWidth", previewWidths, 40),
  previewScale: () => choice("previewScale", previewScales, 100),
  cardSize() {
    const value = Number(raw("cardSize"));
    return raw("cardSize") !== null && Number.isFinite(value) && value >= 60 && value <= 260
      ? value
      : 150;
  },
  autoView: () => flag("zdAutoView", true),
  view: () => (raw("zdView") === "cards" ? "cards" : "list"),
  compactBurger: () => flag("compactBurger", true),
  compactBurgerWidth: () => choice("compactBurgerWidth", compactWidths, 1366),
  previewOverlay: () => flag("previewOverlay", false),
  rememberDir: () => flag("zdRememberDir", true),
  /** @param {string} user */
  lastDir: (user) => raw("zdLastDir:" + user),
  /** @param {string} user @param {string | null} dir */
  storeLastDir: (user, dir) => store("zdLastDir:" + user, dir),
  noteToolbarTwoRows: () => flag("noteToolbarTwoRows", false),
  imageExtensions: () => raw("imageExtensions") ?? defaultImageExtensions,
  videoExtensions: () => raw("videoExtensions") ?? defaultVideoExtensions,
  pdfExtensions: () => raw("pdfExtensions") ?? defaultPdfExtensions,
  officeBase: () => raw("zdOfficeBase") || defaultOfficeBase,
  officeBaseStored: () => raw("zdOfficeBase") ?? "",
  officeIntegration: () => flag("officeIntegrationEnabled", false),
  previewPanel: () => flag("previewPanel", true),
  panel2: () => flag("zdPanel2", false),
  htmlViewMode: () => (raw("htmlViewMode") === "text" ? "text" : "page"),
  audioShuffle: () => flag("audioShuffle", false),
  fullscreenAuto: () => flag("zdFullscreenAuto", false),
};

/**
 * Splits an extension list at commas, trimmed and lowered.
 * @param {string} list
 */
export function extensionList(list) {
  return list
    .split(",")
    .map((item) => item.trim().toLowerCase())
    .filter(Boolean);
}

/**
 * A file's extension: the text after its last ".", trimmed and lowered ("" without a dot).
 * @param {string} name
 */
export function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).trim().toLowerCase();
}

/** @typedef {"folder"|"image"|"video"|"audio"|"pdf"|"archive"|"word"|"excel"|"powerpoint"|"text"|"file"} FileKind */

const archiveExtensions = ["zip", "7z", "rar", "tar", "gz", "tgz", "bz2", "xz"];
const textExtensions = [
  "txt", "md", "log", "csv", "tsv", "json", "xml", "yml", "yaml", "toml", "ini", "cfg", "conf",
  "env", "c", "h", "cc", "cpp", "cxx", "hpp", "cs", "go", "js", "mjs", "cjs", "jsx", "ts", "tsx",
  "py", "rb", "sh", "bash", "zsh", "bat", "cmd", "php", "phtml", "sql", "css", "less", "scss",
  "html", "htm", "java",
];

/**
 * What kind of file a name is, by its extension and the user's extension lists.
 * @param {string} name
 * @param {boolean} isDir
 * @returns {FileKind}
 */
export function fileKind(name, isDir) {
  if (isDir) return "folder";
  const ext = extensionOf(name);
  if (!ext) return "file";
  if (extensionList(settings.imageExtensions()).includes(ext)) return "image";
  if (extensionList(settings.videoExtensions()).includes(ext)) return "video";
  if (extensionList(settings.pdfExtensions()).includes(ext)) return "pdf";
  if (audioExtensions.includes(ext)) return "audio";
  if (archiveExtensions.includes(ext)) return "archive";
  if (["doc", "docx", "odt", "rtf"].includes(ext)) return "word";
  if (["xls", "xlsx", "ods"].includes(ext)) return "excel";
  if (["ppt", "pptx", "odp"].includes(ext)) return "powerpoint";
  if (textExtensions.includes(ext)) return "text";
  return "file";
}

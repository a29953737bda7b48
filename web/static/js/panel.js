// The file panel: listing, the list and cards views, sorting, selection and highlight,
// navigation with breadcrumbs, the context menus of the list and the simple file operations.
//
// Large folders: only the entries in view plus a margin are drawn (see "Windowed drawing"), and
// the view has one delegated listener per event type, so a folder of 10,000 entries draws,
// scrolls and sorts again as fast as a small one.

import { apiUrl, errorText, fileParams, fileRequest } from "./api.js";
import { browseDevice, deviceAction, joinPath, sortDeviceEntries } from "./device_fs.js";
import { confirmDialog, promptDialog, toast } from "./dialogs.js";
import { byId, clear, el } from "./dom.js";
import { entryTime, formatSize, normalizeName } from "./format.js";
import { later } from "./later.js";
import { officeSiteExtensions } from "./preview/kind.js";
import { showMenu } from "./menu.js";
import { fileKind, settings, storeFlag, store } from "./settings.js";
import { atOwnRoot, isVirtualName, ownStorage, state } from "./state.js";
import { showCounts, showCrumbs, showDisk, statusDone, statusStart } from "./status.js";

/** @typedef {import("./state.js").FileInfo} FileInfo */

/** Hooks the shell sets: a fresh session check after a 401. */
export const panelHooks = {
  /** @type {() => void} */
  sessionLost: () => {},
  /** Virtual entries other features put at the own root (devices, shares). @type {() => FileInfo[]} */
  extraRootEntries: () => [],
  /** Refreshes what `extraRootEntries` returns, before each listing of the own root. @type {() => Promise<void>} */
  refreshRootEntries: async () => {},
  /** The menu of a virtual entry, when its feature has one. @type {(entry: FileInfo) => import("./menu.js").MenuEntry[] | null} */
  virtualMenu: () => null,
  /** Fills the drag data of rows dragged towards the other panel. @type {(data: DataTransfer, names: string[]) => void} */
  dragStart: () => {},
  /** The preview panel's drawing of an entry, once the viewers are there. @type {((entry: FileInfo | undefined) => void) | null} */
  preview: null,
  /** Opens a file (double click, Enter, "Просмотр"). @type {(entry: FileInfo) => void} */
  openFile: () => later.openFile(),
};

const readOnlyText = "Каталог доступен только для чтения";
const noDownloadText = "Скачивание запрещено для этого каталога";

// --- Sorting -----------------------------------------------------------------------------------

/** Byte-wise comparison of names, as the server sorts them (upper case before lower case). */
function compareBytes(/** @type {string} */ a, /** @type {string} */ b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * Sorts entries as the listing route does: folders first when asked, then by the key.
 * @param {FileInfo[]} files
 * @param {import("./state.js").SortState} sort
 */
export function sortEntries(files, sort) {
  const sign = sort.order === "desc" ? -1 : 1;
  /** @type {(a: FileInfo, b: FileInfo) => number} */
  let byKey;
  if (sort.by === "date") {
    const times = new Map(files.map((f) => [f, Date.parse(f.mod_time) || 0]));
    byKey = (a, b) => (/** @type {number} */ (times.get(a)) - /** @type {number} */ (times.get(b))) * sign;
  } else if (sort.by === "size") {
    byKey = (a, b) => (a.size - b.size) * sign;
  } else {
    byKey = (a, b) => compareBytes(a.name, b.name) * sign;
  }
  return files.sort((a, b) => {
    if (sort.foldersFirst && a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    return byKey(a, b);
  });
}

/**
 * Sorts by a column; the current column reverses its order.
 * @param {"name" | "size" | "date"} by
 */
export function setSort(by, order = by === state.currentSort.by ? (state.currentSort.order === "asc" ? "desc" : "asc") : "asc") {
  state.currentSort = { ...state.currentSort, by, order: order === "desc" ? "desc" : "asc" };
  const virtual = state.currentFiles.filter((f) => f.virtual);
  const files = state.currentFiles.filter((f) => !f.virtual);
  const real = state.agentView ? sortDeviceEntries(files, state.currentSort) : sortEntries(files, state.currentSort);
  state.currentFiles = [...virtual, ...real];
  state.highlighted = -1;
  render();
}

// --- Listing ---------------------------------------------------------------------------------

let listGeneration = 0;

/**
 * Lists the current folder and draws it. Resolves true when the listing succeeded.
 * @returns {Promise<boolean>}
 */
export async function loadFiles() {
  const generation = ++listGeneration;
  if (state.agentView) return loadDeviceFiles(generation);
  const sort = state.currentSort;
  let response;
  try {
    response = await fileRequest("/api/files", {
      params: {
        sub_dir: state.currentDir,
        sort_by: sort.by,
        sort_order: sort.order,
        folders_first: sort.foldersFirst ? "true" : "false",
      },
      quiet401: true,
    });
  } catch {
    showLoadError();
    return false;
  }
  if (generation !== listGeneration) return false;
  if (response.status === 401) {
    panelHooks.sessionLost();
    return false;
  }
  if (!response.ok) {
    showLoadError();
    return false;
  }
  /** @type {FileInfo[]} */
  const files = await response.json();
  if (generation !== listGeneration) return false;
  if (atOwnRoot()) {
    await panelHooks.refreshRootEntries();
    if (generation !== listGeneration) return false;
  }
  const virtual = atOwnRoot() ? rootEntries() : [];
  state.currentFiles = [...virtual, ...(files ?? [])];
  state.selectedFiles.clear();
  state.highlighted = -1;
  render();
  void loadUsage();
  rememberDir();
  return true;
}

/**
 * Lists the folder of the device shown; the device's entries are sorted here. A device that
 * went away says so in the list, and the path still leads back to the own storage.
 * @param {number} generation
 */
async function loadDeviceFiles(generation) {
  const device = /** @type {{id: string}} */ (state.agentView);
  const answer = await browseDevice(device.id, state.currentDir);
  if (generation !== listGeneration) return false;
  if (!answer.ok) {
    showLoadError(answer.message);
    return false;
  }
  state.currentFiles = sortDeviceEntries(answer.files, state.currentSort);
  state.selectedFiles.clear();
  state.highlighted = -1;
  render();
  void loadUsage();
  return true;
}

/** The virtual entries in front of the own root's listing. */
function rootEntries() {
  /** @type {FileInfo[]} */
  const entries = [];
  const extra = panelHooks.extraRootEntries();
  entries.push(...extra.filter((e) => e.name.startsWith("__agent_")));
  if (settings.officeIntegration()) {
    entries.push({
      name: "__office__",
      label: "Офис",
      is_dir: true,
      size: 0,
      mod_time: "",
      virtual: true,
      typeText: "Каталог офиса",
      detail: "документы · из подключённых каталогов",
    });
  }
  entries.push(...extra.filter((e) => e.name.startsWith("__share__:")));
  return entries;
}

function showLoadError(text = "Ошибка загрузки") {
  state.currentFiles = [];
  state.selectedFiles.clear();
  const body = byId("file-view");
  resetWindow();
  clear(body);
  byId("file-grid").removeAttribute("aria-rowcount");
  body.append(emptyRow(text, "error-row"));
  updateStatus();
  byId("header-path").textContent = pathText();
}

function rememberDir() {
  if (!settings.rememberDir() || !ownStorage() || state.embedded || !state.currentUser) return;
  settings.storeLastDir(state.currentUser.username, state.currentDir);
}

/** Loads the usage figure and shows it in the header, the toolbar and the status bar. */
export async function loadUsage() {
  if (state.agentView) {
    showDisk("удалённый ПК");
    return;
  }
  try {
    const response = await fileRequest("/api/files/usage", { quiet401: true });
    if (!response.ok) return;
    const usage = await response.json();
    state.usageText = `${formatSize(usage.used_bytes)} / ${formatSize(usage.quota_bytes)}`;
  } catch {
    return;
  }
  for (const id of ["header-usage", "toolbar-usage", "drawer-usage"]) {
    const node = document.getElementById(id);
    if (node) node.textContent = state.usageText;
  }
  showDisk(state.usageText);
}

// --- Navigation ------------------------------------------------------------------------------

/**
 * Opens a folder of the storage shown.
 * @param {string} dir relative, without leading or trailing "/"
 */
export function openDir(dir) {
  state.currentDir = dir;
  return loadFiles();
}

/** Goes one level up: out of a share at its root, out of a device at its root, else a folder up. */
export function goUp() {
  const atShareRoot = state.shareRootDir !== null && state.currentDir === state.shareRootDir;
  if (atShareRoot || (state.agentView && state.currentDir === "")) {
    void openOwnRoot();
    return;
  }
  if (state.currentDir === "") return;
  const parts = state.currentDir.split("/");
  parts.pop();
  void openDir(parts.join("/"));
}

/** Back to the own storage's root from wherever the panel is: a device, a share, a folder. */
export function openOwnRoot() {
  state.agentView = null;
  state.shareRootDir = null;
  state.shareCanWrite = true;
  state.shareCanDownload = true;
  state.adminViewUser = null;
  return openDir("");
}

/** The crumbs of the folder shown: the owner in brackets, then the segments. */
export function crumbs() {
  /** @type {{label: string, go?: () => void}[]} */
  const list = [];
  const segments = state.currentDir ? state.currentDir.split("/") : [];
  if (state.agentView) {
    list.push({ label: `🖥 ${state.agentView.name}`, go: () => void openOwnRoot() });
  } else if (state.shareRootDir !== null) {
    list.push({ label: `[${state.adminViewUser ?? ""}]`, go: () => void openOwnRoot() });
  } else {
    const owner = state.adminViewUser ?? state.currentUser?.username ?? "";
    list.push({ label: `[${owner}]`, go: segments.length ? () => void openDir("") : undefined });
  }
  const shareDepth = state.shareRootDir ? state.shareRootDir.split("/").length : 0;
  segments.forEach((segment, index) => {
    const path = segments.slice(0, index + 1).join("/");
    const current = index === segments.length - 1;
    const aboveShare = state.shareRootDir !== null && index + 1 < shareDepth;
    list.push({ label: segment, go: current || aboveShare ? undefined : () => void openDir(path) });
  });
  return list;
}

// --- Drawing ---------------------------------------------------------------------------------

/** Whether the folder goes in cards: every file (not folder) a picture, video or sound, and one at least. */
function wantsCards() {
  if (!settings.autoView()) return settings.view() === "cards";
  let files = 0;
  for (const entry of state.currentFiles) {
    if (entry.is_dir || entry.virtual) continue;
    const kind = fileKind(entry.name, false);
    if (kind !== "image" && kind !== "video" && kind !== "audio") return false;
    files++;
  }
  return files > 0;
}

/** Draws the entries in the view they call for, with the path and the status bar. */
export function render() {
  state.view = wantsCards() ? "cards" : "list";
  const host = byId("file-view");
  host.dataset.view = state.view;
  byId("list-head").hidden = state.view !== "list";
  byId("cards-bar").hidden = state.view !== "cards";
  drawEntries(host);
  updateSortMarks();
  updateStatus();
  byId("header-path").textContent = pathText();
}

/** The folder shown as text: "[owner]/a/b". */
export function pathText() {
  return crumbs()
    .map((c) => c.label)
    .join("/");
}

function updateSortMarks() {
  for (const head of document.querySelectorAll("#list-head [data-sort]")) {
    const by = /** @type {HTMLElement} */ (head).dataset.sort;
    const active = by === state.currentSort.by;
    head.parentElement?.setAttribute("aria-sort", active ? (state.currentSort.order === "asc" ? "ascending" : "descending") : "none");
  }
  const toggle = /** @type {HTMLButtonElement | null} */ (document.getElementById("folders-first"));
  if (toggle) toggle.setAttribute("aria-pressed", String(state.currentSort.foldersFirst));
}

/** Counts and crumbs of the panel into the status bar. */
export function updateStatus() {
  const real = state.currentFiles.filter((f) => !f.virtual);
  const folders = real.filter((f) => f.is_dir).length;
  showCounts({ entries: real.length, files: real.length - folders, folders, selected: state.selectedFiles.size });
  showCrumbs(crumbs(), pathText());
  byId("select-count").textContent = String(state.selectedFiles.size);
}

/** The one row the view shows instead of entries. @param {string} text @param {string} [extra] class */
function emptyRow(text, extra = "") {
  return el("div", { class: `empty ${extra}`.trim(), role: "row" }, el("span", { role: "gridcell", text }));
}

/** @param {FileInfo} entry */
function displayName(entry) {
  return entry.label ?? (entry.name.startsWith("__share__:") ? entry.name.split(":").slice(2).join(":") : entry.name);
}

// --- Windowed drawing --------------------------------------------------------------------------
//
// A folder may hold tens of thousands of entries, so only the rows (or rows of cards) in view
// plus a margin exist in the document. A sizer as tall as the whole folder gives the scroll bar
// its range; the drawn slice sits in a box moved to its place. Rows that stay in the window are
// kept as they are (hover, pictures already loaded), list rows that leave it are reused for
// the rows that come in. Every listener is delegated to the view, so nothing is attached per row.

/** Rows drawn above and below the visible ones; cards count in rows of cards. */
const listMargin = 12;
const cardMargin = 2;

const win = {
  /** @type {HTMLElement | null} */ sizer: null,
  /** @type {HTMLElement | null} */ slice: null,
  /** Distance from one row (or row of cards) to the next, in pixels. */
  pitch: 38,
  /** Cards per row; 1 in the list. */
  columns: 1,
  /** Padding around the cards, gap between them. */
  pad: 0,
  gap: 0,
  /** First and last index drawn, -1 when nothing is. */
  first: -1,
  last: -1,
  /** @type {Map<number, HTMLElement>} */ drawn: new Map(),
  /** List rows that left the window, ready to be filled again. @type {HTMLElement[]} */ spare: [],
};

/** @type {HTMLElement | null} */
let rowPrototype = null;

function makeRowPrototype() {
  return el(
    "div",
    { class: "row", role: "row", draggable: "true" },
    el("span", { class: "c-check", role: "gridcell" }, el("input", { type: "checkbox", tabindex: "-1", "aria-label": "Выделить" })),
    el("span", { class: "c-name", role: "gridcell" }, el("span", { class: "ico" }), el("span", { class: "name" })),
    el("span", { class: "c-size", role: "gridcell" }),
    el("span", { class: "c-date", role: "gridcell" }),
    el(
      "span",
      { class: "c-act", role: "gridcell" },
      el("button", { type: "button", class: "act", "data-act": "view", tabindex: "-1", text: "Просмотр" }),
      el("button", { type: "button", class: "act", "data-act": "download", tabindex: "-1", text: "Скачать" }),
      el("button", { type: "button", class: "act act-danger", "data-act": "delete", tabindex: "-1", text: "Удалить" }),
    ),
  );
}

/**
 * Fills a list row, new or reused, with the entry at an index; every part that differs between
 * entries is set, so nothing of the row's previous entry survives.
 * @param {HTMLElement} row @param {number} index
 */
function fillRow(row, index) {
  const entry = state.currentFiles[index];
  row.dataset.i = String(index);
  row.setAttribute("aria-rowindex", String(index + 1));
  row.dataset.kind = entry.virtual ? "virtual" : fileKind(entry.name, entry.is_dir);
  row.draggable = !entry.virtual;
  const cells = row.children;
  const label = displayName(entry);
  /** @type {HTMLElement} */ (cells[1].lastChild).textContent = label;
  cells[1].setAttribute("title", label);
  // A virtual entry's type and detail go together in the wider date column.
  cells[2].textContent = entry.typeText !== undefined ? "" : entry.is_dir ? "[Папка]" : formatSize(entry.size);
  cells[3].textContent = entry.typeText !== undefined ? [entry.typeText, entry.detail].filter(Boolean).join(" · ") : entryTime(entry);
  const box = /** @type {HTMLInputElement} */ (cells[0].firstChild);
  box.hidden = Boolean(entry.virtual);
  const [view, download, remove] = /** @type {HTMLElement[]} */ ([...cells[4].children]);
  view.hidden = Boolean(entry.virtual || entry.is_dir);
  download.hidden = Boolean(entry.virtual || !state.shareCanDownload || (entry.is_dir && state.agentView));
  remove.hidden = Boolean(entry.virtual);
  markItem(row, index);
}

/** Sets the selected and highlighted marks of a drawn item from the state. @param {HTMLElement} item @param {number} index */
function markItem(item, index) {
  const entry = state.currentFiles[index];
  const on = state.selectedFiles.has(entry.name);
  item.classList.toggle("selected", on);
  item.classList.toggle("highlight", index === state.highlighted);
  item.setAttribute("aria-selected", String(on));
  const box = /** @type {HTMLInputElement | null} */ (item.querySelector("input[type=checkbox]"));
  if (box) box.checked = on;
}

/** @type {IntersectionObserver | null} */
let cardObserver = null;

/** A new card for the entry at an index; its picture comes when it nears the view. @param {number} index */
function makeCard(index) {
  const entry = state.currentFiles[index];
  const kind = entry.virtual ? "virtual" : fileKind(entry.name, entry.is_dir);
  const meta = entry.is_dir
    ? ["Папка", entryTime(entry)]
    : [typeLabel(kind, entry.name), formatSize(entry.size), entryTime(entry)];
  const card = el(
    "div",
    {
      class: "card",
      role: "row",
      "aria-rowindex": String(index + 1),
      draggable: entry.virtual ? undefined : "true",
      dataset: { i: String(index), kind },
    },
    el("div", { class: "thumb", role: "gridcell", dataset: { kind } }, tile(kind, entry)),
    el("div", { class: "card-name", role: "gridcell", title: displayName(entry), text: displayName(entry) }),
    el("div", { class: "card-meta", role: "gridcell", text: entry.virtual ? (entry.detail ?? "") : meta.join(" · ") }),
  );
  markItem(card, index);
  if (kind === "image" || kind === "video" || kind === "text") cardObserver?.observe(card);
  return card;
}

/** Forgets what is drawn, e.g. before the view shows a message instead of entries. */
function resetWindow() {
  win.sizer = null;
  win.slice = null;
  win.first = -1;
  win.last = -1;
  win.drawn.clear();
  win.spare = [];
  cardObserver?.disconnect();
}

/** Starts a new drawing of the folder shown in the host, in the view of state.view. @param {HTMLElement} host */
function drawEntries(host) {
  resetWindow();
  clear(host);
  byId("file-grid").setAttribute("aria-rowcount", String(state.currentFiles.length));
  if (state.currentFiles.length === 0) {
    host.append(emptyRow("Папка пуста."));
    return;
  }
  if (state.view === "cards") {
    host.style.setProperty("--card-size", `${settings.cardSize()}px`);
    cardObserver = new IntersectionObserver(fillThumbs, { root: host, rootMargin: "200px" });
  }
  win.slice = el("div", { class: "win-slice", role: "presentation" });
  win.sizer = el("div", { class: "win-sizer", role: "presentation" }, win.slice);
  host.append(win.sizer);
  measure(host);
}

/**
 * Takes the geometry of the view from the stylesheet: the row height of the list, or the
 * columns, padding and card height of the cards. Draws the window on the way, since the
 * cards' height is only known once one is laid out.
 * @param {HTMLElement} host
 */
function measure(host) {
  const slice = win.slice;
  const sizer = win.sizer;
  if (!slice || !sizer) return;
  if (state.view === "cards") {
    const style = getComputedStyle(slice);
    win.columns = Math.max(1, style.gridTemplateColumns.split(" ").filter(Boolean).length);
    win.pad = parseFloat(style.paddingTop) || 0;
    win.gap = parseFloat(style.rowGap) || 0;
  } else {
    win.columns = 1;
    win.pad = 0;
    win.gap = 0;
  }
  // Draw with the current guess, then correct it from a drawn item: one more pass at most.
  for (let pass = 0; pass < 2; pass++) {
    const rows = Math.ceil(state.currentFiles.length / win.columns);
    sizer.style.height = `${rows * win.pitch - win.gap + 2 * win.pad}px`;
    drawWindow(host, true);
    const sample = slice.firstElementChild;
    if (!sample) break;
    const pitch = sample.getBoundingClientRect().height + win.gap;
    if (Math.abs(pitch - win.pitch) < 0.5) break;
    win.pitch = pitch;
  }
  byId("file-grid").style.setProperty("--scrollbar-width", `${host.offsetWidth - host.clientWidth}px`);
}

/**
 * Draws the items the scroll position calls for. Items that stay keep their element unless
 * `refill` asks to draw them afresh (after a sort, a new listing or a new geometry).
 * @param {HTMLElement} host @param {boolean} [refill]
 */
function drawWindow(host, refill = false) {
  const slice = win.slice;
  if (!slice) return;
  const count = state.currentFiles.length;
  const margin = state.view === "cards" ? cardMargin : listMargin;
  const top = Math.max(0, host.scrollTop - win.pad);
  const firstRow = Math.max(0, Math.floor(top / win.pitch) - margin);
  const lastRow = Math.ceil((top + host.clientHeight) / win.pitch) + margin;
  const first = firstRow * win.columns;
  const last = Math.min(count - 1, (lastRow + 1) * win.columns - 1);
  if (!refill && first === win.first && last === win.last) return;
  /** @type {Map<number, HTMLElement>} */
  const next = new Map();
  const keep = refill ? new Map() : win.drawn;
  for (const [index, item] of win.drawn) {
    if (index < first || index > last || refill) {
      if (item.classList.contains("row")) win.spare.push(item);
      else cardObserver?.unobserve(item);
    }
  }
  const items = [];
  for (let index = first; index <= last; index++) {
    let item = keep.get(index);
    if (!item) {
      if (state.view === "cards") item = makeCard(index);
      else {
        item = win.spare.pop() ?? /** @type {HTMLElement} */ ((rowPrototype ??= makeRowPrototype()).cloneNode(true));
        fillRow(item, index);
      }
    }
    next.set(index, item);
    items.push(item);
  }
  win.drawn = next;
  win.first = first;
  win.last = last;
  slice.style.transform = `translateY(${firstRow * win.pitch}px)`;
  slice.replaceChildren(...items);
}

/** Scrolls the view just enough that the item at an index is in it, and draws it. @param {number} index */
function revealIndex(index) {
  const host = byId("file-view");
  if (!win.slice) return;
  const top = win.pad + Math.floor(index / win.columns) * win.pitch;
  const bottom = top + win.pitch - win.gap;
  if (top < host.scrollTop) host.scrollTop = top;
  else if (bottom > host.scrollTop + host.clientHeight) host.scrollTop = bottom - host.clientHeight;
  drawWindow(host);
}

/** @param {string} kind @param {string} name */
function typeLabel(kind, name) {
  const labels = /** @type {Record<string, string>} */ ({
    image: "Изображение", video: "Видео", audio: "Аудио", pdf: "PDF", archive: "Архив",
    word: "Word", excel: "Excel", powerpoint: "PowerPoint", text: "Текст",
  });
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toUpperCase() : "";
  return labels[kind] ?? (ext || "Файл");
}

/** The tile drawn until (or instead of) a picture. @param {string} kind @param {FileInfo} entry */
function tile(kind, entry) {
  const labels = /** @type {Record<string, [string, string]>} */ ({
    folder: ["DIR", "Папка"], archive: ["ZIP", "Архив"], audio: ["AUDIO", "Аудио"], pdf: ["PDF", "PDF"],
    word: ["DOC", "Word"], excel: ["XLS", "Excel"], powerpoint: ["PPT", "PowerPoint"], virtual: ["", ""],
  });
  const [big, badge] = labels[kind] ?? ["", "Файл"];
  const ext = entry.name.includes(".") ? entry.name.slice(entry.name.lastIndexOf(".") + 1).toUpperCase().slice(0, 5) : "";
  return el(
    "div",
    { class: "tile" },
    el("span", { class: "tile-big", text: big || ext || "FILE" }),
    badge ? el("span", { class: "badge", text: badge }) : null,
  );
}

/** The preview address of an entry of the folder shown. @param {string} name */
export function previewUrl(name) {
  return apiUrl("/api/files/view", fileParams({ sub_dir: state.currentDir, name, preview: "true" }));
}

/** Fills pictures, first frames and text beginnings of cards as they come into view. */
function fillThumbs(/** @type {IntersectionObserverEntry[]} */ seen) {
  for (const item of seen) {
    if (!item.isIntersecting) continue;
    const card = /** @type {HTMLElement} */ (item.target);
    cardObserver?.unobserve(card);
    const entry = state.currentFiles[Number(card.dataset.i)];
    const thumb = /** @type {HTMLElement} */ (card.querySelector(".thumb"));
    if (!entry || !thumb) continue;
    const url = previewUrl(entry.name);
    if (card.dataset.kind === "image") {
      const img = el("img", { src: url, alt: "", decoding: "async", draggable: "false" });
      img.addEventListener("load", () => thumb.replaceChildren(img));
    } else if (card.dataset.kind === "video") {
      const video = el("video", { src: `${url}#t=0.1`, preload: "metadata", muted: true, playsinline: true });
      video.addEventListener("loadeddata", () => thumb.replaceChildren(video));
    } else {
      void textStart(url).then((text) => {
        if (text !== null) thumb.replaceChildren(el("pre", { class: "thumb-text", text }));
      });
    }
  }
}

/** The first 601 bytes of a text file, or null when they look binary. @param {string} url */
async function textStart(url) {
  try {
    const response = await fetch(url, { headers: { Range: "bytes=0-600" } });
    if (!response.ok) return null;
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.includes(0)) return null;
    return new TextDecoder("utf-8", { fatal: false }).decode(bytes.subarray(0, 601));
  } catch {
    return null;
  }
}

// --- Selection and highlight -------------------------------------------------------------------

/** The drawn element of an entry, or null when it is outside the window. @param {number} index */
function itemAt(index) {
  return win.drawn.get(index) ?? null;
}

/** @param {string} name @param {boolean} [on] */
export function toggleSelect(name, on = !state.selectedFiles.has(name)) {
  const index = state.currentFiles.findIndex((f) => f.name === name);
  const entry = state.currentFiles[index];
  if (!entry || entry.virtual) return;
  if (on) state.selectedFiles.add(name);
  else state.selectedFiles.delete(name);
  const item = itemAt(index);
  if (item) markItem(item, index);
  updateStatus();
}

/** @param {string[]} names */
export function setSelection(names) {
  const real = new Set(state.currentFiles.filter((f) => !f.virtual).map((f) => f.name));
  state.selectedFiles = new Set(names.filter((n) => real.has(n)));
  for (const [index, item] of win.drawn) markItem(item, index);
  updateStatus();
}

export function selectAll() {
  setSelection(state.currentFiles.filter((f) => !f.virtual).map((f) => f.name));
}

export function clearSelection() {
  setSelection([]);
}

/**
 * Highlights an entry and shows it in the preview.
 * @param {number} index
 */
export function highlight(index) {
  itemAt(state.highlighted)?.classList.remove("highlight");
  state.highlighted = index;
  if (!state.currentFiles[index]) return;
  revealIndex(index);
  itemAt(index)?.classList.add("highlight");
  previewEntry(state.currentFiles[index]);
}

/** @param {number} delta */
export function moveHighlight(delta) {
  const count = state.currentFiles.length;
  if (count === 0) return;
  const from = state.highlighted < 0 ? (delta > 0 ? -1 : count) : state.highlighted;
  highlight(Math.max(0, Math.min(count - 1, from + delta)));
}

/** Goes to the previous or next file (not folder), wrapping around. @param {number} delta */
export function stepFile(delta) {
  const count = state.currentFiles.length;
  for (let step = 1; step <= count; step++) {
    const index = (((state.highlighted < 0 ? (delta > 0 ? -1 : 0) : state.highlighted) + delta * step) % count + count) % count;
    const entry = state.currentFiles[index];
    if (!entry.is_dir && !entry.virtual) {
      highlight(index);
      return;
    }
  }
}

/** Shows what the preview panel shows for an entry: its details until the viewers arrive. @param {FileInfo | undefined} entry */
export function previewEntry(entry) {
  if (panelHooks.preview) return panelHooks.preview(entry);
  const box = byId("preview-body");
  clear(box);
  if (!entry) {
    box.append(el("div", { class: "preview-empty" }, el("div", { class: "preview-empty-icon" }), el("p", { text: "Выберите файл, чтобы увидеть его здесь" })));
    return;
  }
  const kind = entry.virtual ? "folder" : fileKind(entry.name, entry.is_dir);
  box.append(
    el(
      "div",
      { class: "preview-card" },
      el("div", { class: "thumb big", dataset: { kind } }, tile(kind, entry)),
      el("h3", { class: "preview-name", text: displayName(entry) }),
      el(
        "dl",
        { class: "preview-meta" },
        el("dt", { text: "Тип" }), el("dd", { text: entry.is_dir ? "Папка" : typeLabel(kind, entry.name) }),
        entry.is_dir ? null : [el("dt", { text: "Размер" }), el("dd", { text: formatSize(entry.size) })],
        el("dt", { text: "Изменён" }), el("dd", { text: entryTime(entry) }),
      ),
      entry.is_dir || entry.virtual
        ? el("button", { type: "button", class: "btn", text: "Открыть", on: { click: () => openEntry(entry) } })
        : el("button", { type: "button", class: "btn", text: "Просмотр", on: { click: () => panelHooks.openFile(entry) } }),
    ),
  );
}

export function clearPreview() {
  itemAt(state.highlighted)?.classList.remove("highlight");
  state.highlighted = -1;
  previewEntry(undefined);
}

/** Opens a folder, a virtual entry or a file. @param {FileInfo} entry */
export function openEntry(entry) {
  if (entry.name === "__office__") return later.openOffice();
  if (entry.name.startsWith("__share__:")) return later.openShare(entry);
  if (entry.name.startsWith("__agent_")) return later.openDevice(entry);
  if (entry.is_dir) return void openDir(state.currentDir ? `${state.currentDir}/${entry.name}` : entry.name);
  panelHooks.openFile(entry);
}

// --- Simple file operations ----------------------------------------------------------------------

/** Refuses with a toast in a read-only share; true when writing may go on. */
export function mayWrite() {
  if (state.shareRootDir !== null && !state.shareCanWrite) {
    toast(readOnlyText, "warning");
    return false;
  }
  return true;
}

/** Refuses with a toast where downloads are not allowed; true when they are. */
export function mayDownload() {
  if (!state.shareCanDownload) {
    toast(noDownloadText, "warning");
    return false;
  }
  return true;
}

/**
 * Runs one request with the operation in the status bar, then lists again.
 * @param {string} text
 * @param {() => Promise<unknown>} work
 */
async function operation(text, work) {
  statusStart(text);
  try {
    await work();
  } catch {
    toast("Ошибка соединения с сервером", "error");
  } finally {
    statusDone();
  }
  await loadFiles();
}

/** @typedef {{ok: boolean, message: string}} DeviceAnswer */

/**
 * Runs device actions one after another with the operation in the status bar, stops at the
 * first failure and shows it after its prefix, then lists again.
 * @param {string} text @param {string} failure @param {((id: string) => Promise<DeviceAnswer>)[]} steps
 */
async function deviceOperation(text, failure, steps) {
  const id = /** @type {{id: string}} */ (state.agentView).id;
  statusStart(text);
  try {
    for (const step of steps) {
      const answer = await step(id);
      if (!answer.ok) {
        toast(`${failure}${answer.message}`, "error");
        break;
      }
    }
  } finally {
    statusDone();
  }
  await loadFiles();
}

/**
 * Creates an empty file on the device. Writing at the start of a file empties it, so a name
 * that exists is refused first instead of wiping that file.
 * @param {string} id @param {string} path @returns {Promise<DeviceAnswer>}
 */
async function createDeviceFile(id, path) {
  const existing = await deviceAction(id, "stat", path);
  return existing.ok ? { ok: false, message: "файл с таким именем уже есть" } : deviceAction(id, "write", path, "");
}

export async function createFile() {
  if (!mayWrite()) return;
  const typed = await promptDialog("Имя нового файла:", "", { okText: "Создать" });
  if (typed === null || !normalizeName(typed)) return;
  const name = normalizeName(typed);
  if (state.agentView) {
    const path = joinPath(state.currentDir, name);
    return deviceOperation("Создание файла...", "Не удалось создать файл: ", [(id) => createDeviceFile(id, path)]);
  }
  await operation("Создание файла...", () =>
    fileRequest("/api/files/create-text", { method: "POST", params: { name, sub_dir: state.currentDir } }));
}

export async function createFolder() {
  if (!mayWrite()) return;
  const typed = await promptDialog("Имя новой папки:", "", { okText: "Создать" });
  if (typed === null || !normalizeName(typed)) return;
  const name = normalizeName(typed);
  if (state.agentView) {
    const path = joinPath(state.currentDir, name);
    return deviceOperation("Создание папки...", "Не удалось создать папку: ", [(id) => deviceAction(id, "mkdir", path)]);
  }
  await operation("Создание папки...", () =>
    fileRequest("/api/files/mkdir", { method: "POST", params: { name, sub_dir: state.currentDir } }));
}

/** @param {string} name */
export async function deleteOne(name) {
  if (!mayWrite()) return;
  if (!(await confirmDialog(`Удалить "${name}"?`, { okText: "Удалить", danger: true }))) return;
  if (state.agentView) return deleteOnDevice([name]);
  await operation("Удаление...", () =>
    fileRequest("/api/files/delete", { method: "DELETE", params: { name, sub_dir: state.currentDir } }));
}

export async function deleteSelected() {
  if (!mayWrite()) return;
  const names = [...state.selectedFiles].filter((n) => !isVirtualName(n));
  if (names.length === 0) {
    toast("Ничего не выделено", "warning");
    return;
  }
  if (!(await confirmDialog(`Удалить ${names.length} файл(ов)?`, { okText: "Удалить", danger: true }))) return;
  if (state.agentView) return deleteOnDevice(names);
  await operation("Удаление...", async () => {
    for (const name of names) {
      await fileRequest("/api/files/delete", { method: "DELETE", params: { name, sub_dir: state.currentDir } });
    }
  });
}

/** @param {string[]} names */
function deleteOnDevice(names) {
  const dir = state.currentDir;
  return deviceOperation("Удаление...", "Не удалось удалить: ", names.map((name) => (id) => deviceAction(id, "delete", joinPath(dir, name))));
}

/** @param {string} oldName */
export async function renameEntry(oldName) {
  if (!mayWrite()) return;
  const typed = await promptDialog("Новое имя:", oldName, { okText: "Переименовать" });
  if (typed === null) return;
  const newName = normalizeName(typed);
  if (!newName || newName === oldName) return;
  if (state.agentView) {
    const from = joinPath(state.currentDir, oldName);
    const to = joinPath(state.currentDir, newName);
    return deviceOperation("Переименование...", "Не удалось переименовать: ", [(id) => deviceAction(id, "rename", from, { new_path: to })]);
  }
  statusStart("Переименование...");
  try {
    const response = await fileRequest("/api/files/rename", {
      method: "POST",
      params: { name: oldName, new_name: newName, sub_dir: state.currentDir },
    });
    if (response.ok) toast("Переименовано", "success");
    else toast(await errorText(response, "Ошибка переименования"), "error");
  } catch {
    toast("Ошибка соединения с сервером", "error");
  } finally {
    statusDone();
  }
  await loadFiles();
}

/** Flips between list and cards and turns the automatic choice off. */
export function toggleView() {
  storeFlag("zdAutoView", false);
  store("zdView", state.view === "cards" ? "list" : "cards");
  render();
}

// --- Context menus -----------------------------------------------------------------------------

/** @param {FileInfo} entry @param {number} x @param {number} y */
function entryMenu(entry, x, y) {
  if (entry.virtual) {
    if (entry.name === "__office__") {
      showMenu([{ label: "Открыть офис", action: () => later.openOffice() }, { label: "Обновить", action: () => void loadFiles() }], x, y);
    }
    else showMenu(panelHooks.virtualMenu(entry) ?? [{ label: "Открыть", action: () => openEntry(entry) }], x, y);
    return;
  }
  const selected = state.selectedFiles;
  if (selected.size > 1 && selected.has(entry.name)) {
    const count = selected.size;
    showMenu(
      [
        { label: `Скачать выбранные (${count})`, action: later.downloadSelected, disabled: !state.shareCanDownload },
        state.agentView ? null : { label: `Архивировать выбранные (${count})`, action: later.archive },
        "-",
        { label: "Копировать", action: later.copy },
        { label: "Вырезать", action: later.cut },
        "-",
        { label: `Удалить выбранные (${count})`, action: deleteSelected, danger: true },
        { label: "Снять выделение", action: clearSelection },
      ],
      x,
      y,
    );
    return;
  }
  const ext = entry.name.includes(".") ? entry.name.slice(entry.name.lastIndexOf(".") + 1).toLowerCase() : "";
  const isSelected = selected.has(entry.name);
  // Unpacking, archiving and the office site work on the storage only.
  const storage = !state.agentView;
  showMenu(
    [
      { label: "Открыть", action: () => openEntry(entry), hint: "Enter" },
      storage && !entry.is_dir && officeSiteExtensions.includes(ext) ? { label: "Открыть в офисе", action: () => later.openInOffice(entry) } : null,
      storage && !entry.is_dir && (ext === "zip" || ext === "7z")
        ? { label: "Распаковать…", action: () => later.extract(entry), disabled: state.shareRootDir !== null && !state.shareCanWrite }
        : null,
      storage ? { label: "Архивировать в ZIP…", action: () => later.archive([entry.name]) } : null,
      { label: "Скачать", action: () => later.download(entry), disabled: !state.shareCanDownload || (entry.is_dir && !storage) },
      "-",
      { label: "Переименовать", action: () => void renameEntry(entry.name) },
      { label: "Копировать", action: () => later.copy([entry.name]) },
      { label: "Вырезать", action: () => later.cut([entry.name]) },
      { label: isSelected ? "Снять выделение" : "Выделить", action: () => toggleSelect(entry.name), hint: "Пробел" },
      "-",
      { label: "Удалить", action: () => void deleteOne(entry.name), danger: true, hint: "Del" },
    ],
    x,
    y,
  );
}

/** The menu of the empty space of the list. @param {number} x @param {number} y */
export function spaceMenu(x, y) {
  showMenu(
    [
      { label: "Создать папку", action: () => void createFolder() },
      { label: "Создать текстовый файл", action: () => void createFile() },
      atOwnRoot() && state.agentsEnabled ? { label: "Новое устройство", action: later.newDevice } : null,
      "-",
      { label: "Загрузить файлы", action: later.uploadFiles },
      { label: "Загрузить папку", action: later.uploadFolder },
      { label: "Вставить", action: later.paste, disabled: !state.clipboard },
      "-",
      { label: "Выделить всё", action: selectAll },
      { label: "Обновить", action: () => void loadFiles() },
      state.agentView ? null : { label: "Архивировать выделенные", action: later.archive },
      state.agentView ? null : { label: "Скачать текущую папку", action: later.downloadFolder, disabled: !state.shareCanDownload },
    ],
    x,
    y,
  );
}

/** The menu of the path while the own root is shown. @param {number} x @param {number} y */
export function pathMenu(x, y) {
  if (!atOwnRoot()) return false;
  showMenu(
    [
      state.agentsEnabled ? { label: "Новое устройство", action: later.newDevice } : null,
      { label: "Создать папку", action: () => void createFolder() },
      { label: "Создать текстовый файл", action: () => void createFile() },
      { label: "Загрузить файлы", action: later.uploadFiles },
      { label: "Загрузить папку", action: later.uploadFolder },
      { label: "Вставить", action: later.paste, disabled: !state.clipboard },
      { label: "Обновить", action: () => void loadFiles() },
    ],
    x,
    y,
    "Мой компьютер",
  );
  return true;
}

// --- Events ----------------------------------------------------------------------------------

/** Touch-first devices and the overlay layout open folders with one tap. */
function singleTapOpens() {
  return matchMedia("(pointer: coarse)").matches || document.documentElement.classList.contains("zd-overlay");
}

/** @param {Event} event */
function entryOf(event) {
  const item = /** @type {HTMLElement | null} */ (/** @type {Element} */ (event.target).closest("[data-i]"));
  if (!item) return null;
  const index = Number(item.dataset.i);
  return { item, index, entry: state.currentFiles[index] };
}

let anchorIndex = -1;

/** Wires the panel's delegated listeners once. */
export function initPanel() {
  const host = byId("file-view");
  host.addEventListener("scroll", () => drawWindow(host), { passive: true });
  // A new width (window, preview panel, phone turned) changes the columns of the cards and,
  // across the compact layout's threshold, the height of the rows.
  new ResizeObserver(() => measure(host)).observe(host);
  host.addEventListener("click", (event) => {
    const hit = entryOf(event);
    if (!hit) return;
    const target = /** @type {HTMLElement} */ (event.target);
    const action = target.closest("[data-act]");
    if (action) {
      const act = /** @type {HTMLElement} */ (action).dataset.act;
      if (act === "view") panelHooks.openFile(hit.entry);
      else if (act === "download") {
        if (mayDownload()) later.download(hit.entry);
      } else if (act === "delete") void deleteOne(hit.entry.name);
      return;
    }
    if (target instanceof HTMLInputElement && target.type === "checkbox") {
      toggleSelect(hit.entry.name, target.checked);
      anchorIndex = hit.index;
      return;
    }
    if (event.shiftKey && anchorIndex >= 0) {
      const [from, to] = [Math.min(anchorIndex, hit.index), Math.max(anchorIndex, hit.index)];
      const names = state.currentFiles.slice(from, to + 1).filter((f) => !f.virtual).map((f) => f.name);
      setSelection([...state.selectedFiles, ...names]);
      return;
    }
    if (event.ctrlKey || event.metaKey) {
      toggleSelect(hit.entry.name);
      anchorIndex = hit.index;
      return;
    }
    anchorIndex = hit.index;
    highlight(hit.index);
    if ((hit.entry.is_dir || hit.entry.virtual) && singleTapOpens() && event.detail === 1) openEntry(hit.entry);
  });
  host.addEventListener("dblclick", (event) => {
    const hit = entryOf(event);
    if (!hit || /** @type {Element} */ (event.target).closest("[data-act], input")) return;
    if ((hit.entry.is_dir || hit.entry.virtual) && singleTapOpens()) return;
    openEntry(hit.entry);
  });
  host.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    const hit = entryOf(event);
    if (hit) {
      if (!state.selectedFiles.has(hit.entry.name) || state.selectedFiles.size < 2) highlight(hit.index);
      entryMenu(hit.entry, event.clientX, event.clientY);
    } else spaceMenu(event.clientX, event.clientY);
  });
  host.addEventListener("dragstart", (event) => {
    const hit = entryOf(event);
    if (!hit || hit.entry.virtual || !event.dataTransfer) return;
    // A row dragged while not selected becomes the only selection, so the drag carries what it shows.
    if (!state.selectedFiles.has(hit.entry.name)) setSelection([hit.entry.name]);
    panelHooks.dragStart(event.dataTransfer, [...state.selectedFiles]);
  });
  for (const head of document.querySelectorAll("#list-head [data-sort]")) {
    head.addEventListener("click", () => setSort(/** @type {"name" | "size" | "date"} */ (/** @type {HTMLElement} */ (head).dataset.sort)));
  }
  byId("select-all-box").addEventListener("change", (event) => {
    if (/** @type {HTMLInputElement} */ (event.target).checked) selectAll();
    else clearSelection();
  });
  byId("cards-select-all").addEventListener("click", selectAll);
  byId("status-path").addEventListener("contextmenu", (event) => {
    if (pathMenu(event.clientX, event.clientY)) event.preventDefault();
  });
  byId("header-path").addEventListener("contextmenu", (event) => {
    if (pathMenu(event.clientX, event.clientY)) event.preventDefault();
  });
  previewEntry(undefined);
}

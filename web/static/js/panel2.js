// The second file panel and the transfers between the two panels.
//
// The second panel is this same page loaded with "?embed=1" in a frame beside the file list, in
// the place of the preview. Each page offers the other a bridge object (main.js installs the
// frame's; this module adds its panel state), and the main page runs every transfer: F5 copies
// and F6 moves the active panel's selection to the other one, and rows dragged from one panel
// to the other carry a payload under "application/x-zd-panel" that is also kept in a window
// variable of both pages, because browsers hide custom drag types until the drop.

import { apiUrl, errorText, request } from "./api.js";
import { toast } from "./dialogs.js";
import { byId, el } from "./dom.js";
import { loadFiles, openOwnRoot, updateStatus } from "./panel.js";
import { settings, storeFlag } from "./settings.js";
import { isVirtualName, state } from "./state.js";
import { showCounts, showCrumbs, showDisk, statusDone, statusProgress, statusStart } from "./status.js";
import { browseDevice, deviceAction, deviceFileUrl, deviceUploadUrl, joinPath, writeEmptyDeviceFile } from "./device_fs.js";
import { panelDragType, selectedNames } from "./transfers.js";

/**
 * A panel as the two panels tell each other about it.
 * @typedef {object} PanelState
 * @property {"left" | "right"} side
 * @property {"local" | "agent"} kind
 * @property {string | null} deviceId
 * @property {string | null} deviceName
 * @property {string | null} owner the "user_dir" in force, null for the own storage
 * @property {string} folder
 * @property {string | null} shareRoot
 * @property {boolean} writable
 * @property {string[]} selected
 */

/** @typedef {{version: 1, side: "left" | "right", state: PanelState, names: string[]}} DragPayload */

const root = document.documentElement;
const win = /** @type {any} */ (window);

/** This page's own panel, as the other panel sees it. @returns {PanelState} */
export function ownPanelState() {
  return {
    side: state.embedded ? "right" : "left",
    kind: state.agentView ? "agent" : "local",
    deviceId: state.agentView?.id ?? null,
    deviceName: state.agentView?.name ?? null,
    owner: state.adminViewUser,
    folder: state.currentDir,
    shareRoot: state.shareRootDir,
    writable: state.shareRootDir === null || state.shareCanWrite,
    selected: selectedNames(),
  };
}

// --- The frame (main page side) ----------------------------------------------------------------

/** @type {"left" | "right"} */
let activeSide = "left";

function frame() {
  return /** @type {HTMLIFrameElement | null} */ (document.getElementById("panel2-frame"));
}

function panelOpen() {
  return root.classList.contains("zd-panel2");
}

/** The bridge of the page in the frame once it is logged in and listed, else null. */
function frameBridge() {
  const bridge = panelOpen() ? /** @type {any} */ (frame()?.contentWindow)?.zdPanelBridge : null;
  return bridge && bridge.ready?.() ? bridge : null;
}

export function openSecondPanel() {
  if (root.classList.contains("zd-overlay")) {
    toast("Вторая панель недоступна на узком экране", "warning");
    return;
  }
  storeFlag("zdPanel2", true);
  if (!frame()) {
    const box = el(
      "aside",
      { class: "panel2", id: "panel2", "aria-label": "Вторая панель" },
      el("iframe", { id: "panel2-frame", title: "Вторая панель", src: "/?embed=1" }),
    );
    byId("preview-panel").after(box);
  }
  root.classList.add("zd-panel2");
  byId("btn-panel2").classList.add("on");
}

export function closeSecondPanel() {
  storeFlag("zdPanel2", false);
  root.classList.remove("zd-panel2");
  byId("btn-panel2").classList.remove("on");
  setActive("left");
}

export function toggleSecondPanel() {
  if (state.embedded) {
    win.parent.zdPanels?.toggle();
    return;
  }
  if (panelOpen()) closeSecondPanel();
  else openSecondPanel();
}

/** Makes a panel the active one: toolbar, sorting, crumbs and status bar follow it. @param {"left" | "right"} side */
function setActive(side) {
  if (side === "right" && !panelOpen()) side = "left";
  activeSide = side;
  byId("main-screen").classList.toggle("right-active", side === "right");
  showActiveStatus();
}

/** The status bar of the main page shows the active panel's counts and crumbs. */
function showActiveStatus() {
  const bridge = activeSide === "right" ? frameBridge() : null;
  if (!bridge) {
    updateStatus();
    showDisk(state.agentView ? "удалённый ПК" : state.usageText);
    return;
  }
  const status = bridge.status();
  showCounts(status);
  showDisk(bridge.diskText());
  /** @type {{label: string, clickable: boolean}[]} */
  const list = bridge.crumbs();
  showCrumbs(
    list.map((c, i) => ({ label: c.label, go: c.clickable ? () => bridge.goCrumb(i) : undefined })),
    bridge.pathText(),
  );
}

/** Toolbar buttons and the bridge operation each one runs on the second panel. */
const toolbarActions = /** @type {Record<string, string>} */ ({
  "btn-up": "up",
  "btn-mkdir": "createFolder",
  "btn-mkfile": "createFile",
  "btn-upload": "uploadFiles",
  "btn-upload-folder": "uploadFolder",
  "btn-download": "downloadSelected",
  "btn-archive": "archiveSelected",
  "btn-copy": "copy",
  "btn-cut": "move",
  "btn-paste": "paste",
  "btn-delete": "deleteSelected",
  "btn-view": "toggleView",
  "btn-refresh": "refresh",
});

function wireMainPage() {
  byId("toolbar").addEventListener(
    "click",
    (event) => {
      if (activeSide !== "right") return;
      const button = /** @type {HTMLElement} */ (event.target).closest("button");
      const action = button ? toolbarActions[button.id] : undefined;
      const bridge = frameBridge();
      if (!action || !bridge) return;
      event.stopPropagation();
      void bridge[action]();
    },
    true,
  );
  // The preview button brings the preview back in the place of the second panel.
  byId("btn-preview").addEventListener(
    "click",
    (event) => {
      if (!panelOpen()) return;
      event.stopImmediatePropagation();
      closeSecondPanel();
      storeFlag("previewPanel", true);
      root.classList.remove("no-preview");
    },
    true,
  );
  for (const type of ["mousedown", "focusin"]) {
    document.querySelector(".file-panel")?.addEventListener(type, () => setActive("left"));
  }
  for (const head of document.querySelectorAll("#list-head [data-sort]")) {
    head.addEventListener("click", () => setActive("left"));
  }
  win.zdPanels = {
    toggle: toggleSecondPanel,
    /** @param {"left" | "right"} side */
    setActive,
    statusChanged: () => {
      if (activeSide === "right") showActiveStatus();
    },
    /** @param {"copy" | "move"} action */
    key: (action) => void transferSelection("right", action),
    /** @param {PanelState} source @param {PanelState} dest @param {string[]} names @param {"copy" | "move"} action */
    transfer: (source, dest, names, action) => runTransfer(source, dest, names, action),
    /** @param {DragPayload | null} payload */
    setDrag: (payload) => (win.zdDragPayload = payload),
    /** The own root in the second panel, or nothing while it is closed or loading. */
    otherRoot: () => frameBridge()?.ownRoot(),
    mainRoot: () => openOwnRoot(),
  };
  if (settings.panel2() && !root.classList.contains("zd-overlay")) {
    byId("btn-panel2").classList.add("on");
  }
}

// --- Transfers ---------------------------------------------------------------------------------

/**
 * F5 and F6: the active panel's selection (or its highlighted entry) to the other panel.
 * @param {"left" | "right"} from @param {"copy" | "move"} action
 */
async function transferSelection(from, action) {
  const bridge = frameBridge();
  if (!bridge) {
    toast("Вторая панель ещё загружается", "warning");
    return;
  }
  const left = ownPanelState();
  /** @type {PanelState} */
  const right = bridge.panelState();
  const source = from === "left" ? left : right;
  const dest = from === "left" ? right : left;
  let names = source.selected;
  if (names.length === 0) {
    const cursor = from === "left" ? state.currentFiles[state.highlighted]?.name : bridge.cursorName();
    if (cursor) names = [cursor];
  }
  await runTransfer(source, dest, names, action);
}

/** F5 or F6 pressed in this page. @param {"copy" | "move"} action */
export function panelKey(action) {
  if (state.embedded) {
    win.parent.zdPanels?.key(action);
    return;
  }
  if (!panelOpen()) {
    toast("Вторая панель не открыта", "info");
    return;
  }
  void transferSelection(activeSide, action);
}

/** @param {PanelState} a @param {PanelState} b */
function samePlace(a, b) {
  return a.kind === b.kind && a.folder === b.folder && (a.kind === "agent" ? a.deviceId === b.deviceId : a.owner === b.owner);
}

/**
 * Copies or moves names from one panel state to another; reloads both panels at the end.
 * @param {PanelState} source @param {PanelState | null} dest @param {string[]} rawNames @param {"copy" | "move"} action
 */
export async function runTransfer(source, dest, rawNames, action) {
  const names = rawNames.filter((n) => !isVirtualName(n));
  if (names.length === 0) return toast("Ничего не выделено", "warning");
  if (!dest) return toast("Вторая панель ещё загружается", "warning");
  if (!dest.writable) return toast("Каталог назначения доступен только для чтения", "warning");
  if (action === "move" && !source.writable) return toast("Каталог доступен только для чтения", "warning");
  if (samePlace(source, dest)) return toast("Панели открыты в одном каталоге", "warning");
  const verb = action === "copy" ? "Копирование" : "Перемещение";
  statusStart(`${verb}...`, true);
  try {
    if (source.kind === "local" && dest.kind === "local" && source.owner === dest.owner) {
      const response = await request("/api/files/paste", {
        method: "POST",
        params: { sub_dir: dest.folder, user_dir: source.owner ?? undefined },
        json: { action, source: source.folder, dest: dest.folder, names },
      });
      if (!response.ok) throw new Error(await errorText(response, "Ошибка вставки"));
    } else if (source.kind === "agent" && dest.kind === "agent" && source.deviceId === dest.deviceId) {
      await sameDevice(source, dest, names, action);
    } else {
      await copyAcross(source, dest, names, action);
    }
    statusDone();
    toast(`${verb} завершено: ${names.length}`, "success");
  } catch (error) {
    statusDone();
    toast(`${verb} не удалось: ${/** @type {Error} */ (error).message}`, "error");
  }
  await reloadBoth();
}

async function reloadBoth() {
  if (state.embedded) {
    await loadFiles();
    return;
  }
  await Promise.all([loadFiles(), frameBridge()?.refresh()]);
  // The main page's own listing has just drawn its counts; the active panel's belong there.
  showActiveStatus();
}

/** @param {PanelState} source @param {PanelState} dest @param {string[]} names @param {"copy" | "move"} action */
async function sameDevice(source, dest, names, action) {
  const id = /** @type {string} */ (source.deviceId);
  for (const [index, name] of names.entries()) {
    const from = joinPath(source.folder, name);
    if (dest.folder === from || dest.folder.startsWith(`${from}/`)) throw new Error("нельзя копировать папку внутрь себя");
    // The destination folder keeps each name and never replaces an entry there.
    const answer = await deviceAction(id, action, from, { dest_path: dest.folder });
    if (!answer.ok) throw new Error(answer.message);
    statusProgress(((index + 1) / names.length) * 100);
  }
}

/**
 * One side of a transfer between different places: list, make folders, read, write, delete.
 * @typedef {object} Side
 * @property {(folder: string) => Promise<{name: string, is_dir: boolean}[]>} list
 * @property {(parent: string, name: string) => Promise<void>} mkdir
 * @property {(folder: string, name: string) => Promise<Blob>} read
 * @property {(folder: string, rel: string, blob: Blob) => Promise<void>} write
 * @property {(folder: string, name: string) => Promise<void>} remove
 */

/** @param {Response} response @param {string} fallback */
async function must(response, fallback) {
  if (!response.ok) throw new Error(await errorText(response, fallback));
  return response;
}

/** @param {PanelState} panel @returns {Side} */
function sideOf(panel) {
  if (panel.kind === "agent") {
    const id = /** @type {string} */ (panel.deviceId);
    const ok = (/** @type {{ok: boolean, message: string}} */ answer) => {
      if (!answer.ok) throw new Error(answer.message);
    };
    return {
      async list(folder) {
        const answer = await browseDevice(id, folder);
        if (!answer.ok) throw new Error(answer.message);
        return answer.files;
      },
      mkdir: async (parent, name) => ok(await deviceAction(id, "mkdir", joinPath(parent, name))),
      read: async (folder, name) => (await must(await fetch(deviceFileUrl(id, joinPath(folder, name))), "Ошибка чтения")).blob(),
      async write(folder, rel, blob) {
        if (blob.size === 0) return ok(await writeEmptyDeviceFile(id, joinPath(folder, rel)));
        await must(await fetch(deviceUploadUrl(id, folder, rel), { method: "POST", body: blob }), "Ошибка записи");
      },
      remove: async (folder, name) => ok(await deviceAction(id, "delete", joinPath(folder, name))),
    };
  }
  const owner = panel.owner ?? undefined;
  return {
    async list(folder) {
      const response = await must(
        await request("/api/files", { params: { sub_dir: folder, sort_by: "name", sort_order: "asc", folders_first: "false", user_dir: owner } }),
        "Ошибка загрузки",
      );
      return (await response.json()) ?? [];
    },
    async mkdir(parent, name) {
      await must(await request("/api/files/mkdir", { method: "POST", params: { name, sub_dir: parent, user_dir: owner } }), "Ошибка создания папки");
    },
    async read(folder, name) {
      const url = apiUrl("/api/files/download", { name, sub_dir: folder, user_dir: owner });
      return (await must(await fetch(url, { credentials: "same-origin" }), "Ошибка скачивания")).blob();
    },
    async write(folder, rel, blob) {
      const form = new FormData();
      form.append("paths_0", rel);
      form.append("files", blob, rel.split("/").pop());
      await must(
        await request("/api/files/upload", { method: "POST", params: { sub_dir: folder, user_dir: owner }, body: form }),
        "Ошибка загрузки",
      );
    },
    async remove(folder, name) {
      await must(await request("/api/files/delete", { method: "DELETE", params: { name, sub_dir: folder, user_dir: owner } }), "Ошибка удаления");
    },
  };
}

/**
 * Walks the source and writes everything into the destination: folders first, then each file
 * read whole and written; for a move the top-level names go only after all copies succeeded.
 * @param {PanelState} source @param {PanelState} dest @param {string[]} names @param {"copy" | "move"} action
 */
async function copyAcross(source, dest, names, action) {
  const from = sideOf(source);
  const to = sideOf(dest);
  /** @type {string[]} */
  const folders = [];
  /** @type {string[]} */
  const files = [];
  const top = await from.list(source.folder);
  /** @param {string} rel */
  const walk = async (rel) => {
    folders.push(rel);
    for (const child of await from.list(joinPath(source.folder, rel))) {
      const path = `${rel}/${child.name}`;
      if (child.is_dir) await walk(path);
      else files.push(path);
    }
  };
  for (const name of names) {
    const found = top.find((e) => e.name === name);
    if (!found) throw new Error(`не найдено: ${name}`);
    if (found.is_dir) await walk(name);
    else files.push(name);
  }
  for (const rel of folders) {
    const slash = rel.lastIndexOf("/");
    await to.mkdir(joinPath(dest.folder, slash < 0 ? "" : rel.slice(0, slash)), rel.slice(slash + 1));
  }
  for (const [index, rel] of files.entries()) {
    const slash = rel.lastIndexOf("/");
    const blob = await from.read(joinPath(source.folder, slash < 0 ? "" : rel.slice(0, slash)), rel.slice(slash + 1));
    await to.write(dest.folder, rel, blob);
    statusProgress(((index + 1) / files.length) * 100);
  }
  if (action === "move") {
    for (const name of names) await from.remove(source.folder, name);
  }
}

// --- Drag and drop between the panels ------------------------------------------------------------

/** The page on the other side: the frame's window from the main page, the parent from the frame. */
function otherWindow() {
  return state.embedded ? win.parent : /** @type {any} */ (frame()?.contentWindow ?? null);
}

/** Fills the drag data when rows start to move. @param {DataTransfer} data @param {string[]} names */
export function startDrag(data, names) {
  const own = ownPanelState();
  /** @type {DragPayload} */
  const payload = { version: 1, side: own.side, state: own, names: names.filter((n) => !isVirtualName(n)) };
  data.setData(panelDragType, JSON.stringify(payload));
  data.setData("text/plain", payload.names.join("\n"));
  data.effectAllowed = "copyMove";
  win.zdDragPayload = payload;
  try {
    const other = otherWindow();
    if (other) other.zdDragPayload = payload;
  } catch {
    // The other page is not there (yet); the drag data still carries the payload.
  }
}

function endDrag() {
  win.zdDragPayload = null;
  try {
    const other = otherWindow();
    if (other) other.zdDragPayload = null;
  } catch {
    // Nothing to clear.
  }
}

/** The payload of a drag over this page, from the drag data or the window variable. @param {DragEvent} event */
function payloadOf(event) {
  /** @type {DragPayload | null} */
  let payload = win.zdDragPayload ?? null;
  if (!payload) {
    try {
      const text = event.dataTransfer?.getData(panelDragType);
      if (text) payload = JSON.parse(text);
    } catch {
      payload = null;
    }
  }
  return payload && payload.version === 1 ? payload : null;
}

/** Makes this page's file panel a drop target for rows of the other panel. */
function wireDropTarget() {
  const panel = /** @type {HTMLElement} */ (document.querySelector(".file-panel"));
  const mySide = state.embedded ? "right" : "left";
  const clearMark = () => {
    panel.classList.remove("drop-target");
    delete panel.dataset.dropLabel;
  };
  panel.addEventListener("dragover", (event) => {
    const payload = payloadOf(event);
    if (!payload || payload.side === mySide) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = event.shiftKey ? "move" : "copy";
    panel.classList.add("drop-target");
    panel.dataset.dropLabel = event.shiftKey ? "переместить" : "скопировать";
  });
  panel.addEventListener("dragleave", (event) => {
    if (!panel.contains(/** @type {Node | null} */ (event.relatedTarget))) clearMark();
  });
  panel.addEventListener("drop", (event) => {
    const payload = payloadOf(event);
    clearMark();
    if (!payload) return;
    event.preventDefault();
    event.stopPropagation();
    endDrag();
    if (payload.side === mySide) return;
    const action = event.shiftKey ? "move" : "copy";
    const dest = ownPanelState();
    if (state.embedded) win.parent.zdPanels?.transfer(payload.state, dest, payload.names, action);
    else void runTransfer(payload.state, dest, payload.names, action);
  });
  document.addEventListener("dragend", endDrag);
}

// --- Installation --------------------------------------------------------------------------------

/** Wires the panel of this page: the main page's frame handling or the frame's side of the bridge. */
export function initPanels() {
  wireDropTarget();
  if (!state.embedded) {
    wireMainPage();
    return;
  }
  let listed = false;
  const bridge = win.zdPanelBridge;
  if (bridge) {
    bridge.panelState = ownPanelState;
    bridge.ready = () => listed && state.currentUser !== null;
  }
  const parent = win.parent;
  for (const type of ["mousedown", "focusin"]) {
    document.addEventListener(type, () => parent.zdPanels?.setActive("right"), true);
  }
  // The main page shows this panel's counts and crumbs while it is the active one.
  new MutationObserver(() => {
    listed = true;
    parent.zdPanels?.statusChanged();
  }).observe(byId("status-counts"), { childList: true, characterData: true, subtree: true });
  new MutationObserver(() => parent.zdPanels?.statusChanged()).observe(byId("status-path"), {
    childList: true,
    characterData: true,
    subtree: true,
  });
}

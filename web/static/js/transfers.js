// Moving bytes within one panel: the copy and move clipboard with paste, downloads (one file,
// the folder, a selection), uploads of files and folders with the name-conflict question, and
// drops of files and folders from the desktop.
//
// Uploads go one request per file, in order, through XMLHttpRequest because only it reports the
// bytes sent. The status bar shows the batch (files done, bytes, percent, speed, time left) and
// a cancel button; a cancelled request leaves no partial file on the server. Work per file is
// constant and the bar is redrawn at most every 100 ms, so a folder of thousands of files keeps
// the page responsive.

import { apiUrl, errorText, fileParams, request } from "./api.js";
import { deviceAction, deviceFileUrl, deviceUploadUrl, joinPath, writeEmptyDeviceFile } from "./device_fs.js";
import { choiceDialog, toast } from "./dialogs.js";
import { byId, el } from "./dom.js";
import { formatSize } from "./format.js";
import { loadFiles, mayDownload, mayWrite } from "./panel.js";
import { isVirtualName, state } from "./state.js";
import { statusDone, statusProgress, statusStart } from "./status.js";

/** @typedef {import("./state.js").FileInfo} FileInfo */
/** @typedef {{file: File, path: string}} UploadItem */

/** Files above this size are saved by the browser itself from a new window, not fetched whole. */
export const bigDownloadBytes = 314572800;

/** The drag type of entries dragged between the two panels; a drop of it is never an upload. */
export const panelDragType = "application/x-zd-panel";

const noSelectionText = "Ничего не выделено";
const deviceFolderText = "Скачивание папки недоступно для удалённого каталога — выделите файлы";

/** The selected names that stand for real entries. */
export function selectedNames() {
  return [...state.selectedFiles].filter((n) => !isVirtualName(n));
}

// --- Clipboard ---------------------------------------------------------------------------------

/**
 * Fills the clipboard with the given names (one entry's menu) or the selection.
 * @param {"copy" | "move"} mode @param {string[]} [given]
 */
export function fillClipboard(mode, given) {
  const names = given ? given.filter((n) => !isVirtualName(n)) : selectedNames();
  if (names.length === 0) {
    toast(noSelectionText, "warning");
    return;
  }
  state.clipboard = {
    mode,
    names,
    dir: state.currentDir,
    owner: state.adminViewUser,
    device: state.agentView?.id ?? null,
  };
  toast(`${mode === "copy" ? "Скопировано: " : "Вырезано: "}${names.length}`, "success");
}

/** Pastes the clipboard into the folder shown. */
export async function paste() {
  if (!mayWrite()) return;
  const clip = state.clipboard;
  if (!clip) {
    toast("Буфер пуст", "warning");
    return;
  }
  const verb = clip.mode === "copy" ? "Копирование..." : "Перемещение...";
  if (state.agentView) {
    if (clip.device !== state.agentView.id) {
      toast("Буфер обмена относится к другому расположению", "error");
      return;
    }
    statusStart(verb);
    try {
      // A folder as the destination keeps each name and never replaces an entry there.
      for (const name of clip.names) {
        const answer = await deviceAction(state.agentView.id, clip.mode, joinPath(clip.dir, name), { dest_path: state.currentDir });
        if (!answer.ok) throw new Error(answer.message);
      }
      state.clipboard = null;
      toast("Вставлено", "success");
    } catch (error) {
      toast(`Не удалось вставить: ${/** @type {Error} */ (error).message}`, "error");
    } finally {
      statusDone();
    }
    await loadFiles();
    return;
  }
  if (clip.device) {
    toast("Буфер обмена относится к удалённому каталогу", "error");
    return;
  }
  statusStart(verb);
  try {
    const response = await request("/api/files/paste", {
      method: "POST",
      params: { sub_dir: state.currentDir, user_dir: clip.owner ?? undefined },
      json: { action: clip.mode, source: clip.dir, dest: state.currentDir, names: clip.names },
    });
    if (response.ok) {
      state.clipboard = null;
      toast("Вставлено", "success");
    } else {
      toast(await errorText(response, "Ошибка вставки"), "error");
    }
  } catch {
    toast("Ошибка сети", "error");
  } finally {
    statusDone();
  }
  await loadFiles();
}

// --- Downloads ---------------------------------------------------------------------------------

/** Saves a blob under a name through a temporary link. @param {Blob} blob @param {string} name */
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

/**
 * Fetches an address whole with progress on the status bar and saves it; big ones go to a new
 * window instead, where the browser saves them as they stream.
 * @param {string} url @param {string} saveAs @param {number} size
 */
async function fetchAndSave(url, saveAs, size) {
  if (size > bigDownloadBytes) {
    window.open(url, "_blank");
    return;
  }
  statusStart("Скачивание...", true);
  try {
    const response = await fetch(url, { credentials: "same-origin" });
    if (response.status !== 200 || !response.body) {
      toast("Ошибка скачивания", "error");
      return;
    }
    const total = Number(response.headers.get("Content-Length")) || size;
    const reader = response.body.getReader();
    /** @type {BlobPart[]} */
    const chunks = [];
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(/** @type {BlobPart} */ (value));
      received += value.length;
      if (total > 0) statusProgress((received / total) * 100);
    }
    saveBlob(new Blob(chunks), saveAs);
  } catch {
    toast("Ошибка сети", "error");
  } finally {
    statusDone();
  }
}

/** @param {Record<string, string>} params */
function downloadUrl(params) {
  return apiUrl("/api/files/download", fileParams(params));
}

/** Downloads one entry (a folder comes as ZIP). @param {FileInfo} entry */
export async function downloadOne(entry) {
  if (!mayDownload()) return;
  if (state.agentView) {
    if (entry.is_dir) return toast(deviceFolderText, "warning");
    await fetchAndSave(deviceFileUrl(state.agentView.id, joinPath(state.currentDir, entry.name)), entry.name, entry.size);
    return;
  }
  const url = downloadUrl({ name: entry.name, sub_dir: state.currentDir });
  if (entry.is_dir) {
    window.open(url, "_blank");
    return;
  }
  await fetchAndSave(url, entry.name, entry.size);
}

/** Downloads the folder shown as one ZIP, streamed by the server into a new window. */
export function downloadFolder() {
  if (!mayDownload()) return;
  if (state.agentView) {
    toast(deviceFolderText, "warning");
    return;
  }
  statusStart("Скачивание папки...");
  window.open(downloadUrl({ name: ".", sub_dir: state.currentDir }), "_blank");
  statusDone();
}

/** Downloads the selection: one request for all names, a ZIP when there are several. */
export async function downloadSelected() {
  if (!mayDownload()) return;
  const names = selectedNames();
  if (names.length === 0) {
    toast(noSelectionText, "warning");
    return;
  }
  const entries = state.currentFiles.filter((f) => names.includes(f.name));
  if (state.agentView) {
    for (const entry of entries.filter((f) => !f.is_dir)) await downloadOne(entry);
    return;
  }
  // The selection route always answers a ZIP; one name alone is asked for as that entry, so that
  // a single file arrives as itself under its own name.
  if (entries.length === 1) {
    await downloadOne(entries[0]);
    return;
  }
  const size = entries.reduce((sum, f) => sum + (f.is_dir ? 0 : f.size), 0);
  const url = downloadUrl({ names: names.join(","), sub_dir: state.currentDir });
  await fetchAndSave(url, "files.zip", size);
}

// --- Uploads -----------------------------------------------------------------------------------

/** The target path of an upload item: slashes only, no leading ones; the file name when empty. @param {UploadItem} item */
export function targetPath(item) {
  const path = item.path.replace(/\\/g, "/").replace(/^\/+/, "");
  return path || item.file.name;
}

/** @param {string} path */
function splitPath(path) {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? { dir: "", name: path } : { dir: path.slice(0, slash), name: path.slice(slash + 1) };
}

/**
 * The first free name of the form "stem (n).ext" among the names taken, which it then takes.
 * @param {string} name @param {Set<string>} taken
 */
export function numberedName(name, taken) {
  const dot = name.lastIndexOf(".");
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
  let chosen = "";
  for (let n = 1; n <= 99999 && !chosen; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) chosen = candidate;
  }
  if (!chosen) chosen = `${stem} (${Date.now()})${ext}`;
  taken.add(chosen);
  return chosen;
}

/**
 * Gives every conflicting target a numbered name free in its folder: free of the names the
 * folder holds ("dirs" of the check) and of the names the other items of the batch take there.
 * @param {{item: UploadItem, target: string}[]} planned
 * @param {Set<string>} existing @param {Record<string, string[]>} dirs
 */
export function renameConflicts(planned, existing, dirs) {
  /** @type {Map<string, Set<string>>} */
  const taken = new Map();
  const takenIn = (/** @type {string} */ dir) => {
    let set = taken.get(dir);
    if (!set) {
      set = new Set(dirs[dir] ?? []);
      taken.set(dir, set);
    }
    return set;
  };
  for (const p of planned) {
    if (!existing.has(p.target)) {
      const { dir, name } = splitPath(p.target);
      takenIn(dir).add(name);
    }
  }
  return planned.map((p) => {
    if (!existing.has(p.target)) return p;
    const { dir, name } = splitPath(p.target);
    return { item: p.item, target: joinPath(dir, numberedName(name, takenIn(dir))) };
  });
}

/**
 * Asks the server which targets exist; null when the question cannot be answered (then
 * everything is uploaded as it is).
 * @param {string[]} paths
 * @returns {Promise<{existing: string[], dirs: Record<string, string[]>} | null>}
 */
async function checkConflicts(paths) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 15000);
  try {
    const response = await fetch(apiUrl("/api/files/upload-check", fileParams({ sub_dir: state.currentDir })), {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ sub_dir: state.currentDir, paths }),
      signal: abort.signal,
    });
    if (!response.ok) return null;
    const body = await response.json();
    return { existing: Array.isArray(body.existing) ? body.existing : [], dirs: body.dirs ?? {} };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The question about existing files; resolves with the choice or null.
 * @param {string[]} existing
 */
function askConflict(existing) {
  const shown = existing.slice(0, 8).join("\n");
  const more = existing.length > 8 ? `\n… и ещё ${existing.length - 8}` : "";
  return choiceDialog(
    "Загрузка файлов",
    [
      { value: "overwrite", label: "Перезаписать", description: "Заменить существующие файлы новыми", recommended: true },
      { value: "skip", label: "Пропустить", description: "Оставить существующие, загрузить только новые" },
      { value: "rename", label: "Переименовать", description: "Сохранить оба, добавив « (1)», « (2)»…" },
      { value: "cancel", label: "Отмена", description: "Ничего не загружать" },
    ],
    `Файлов уже существует: ${existing.length}\n${shown}${more}`,
  );
}

/** The upload running now, so that its cancel button can stop it. */
const running = {
  /** @type {XMLHttpRequest | null} */ request: null,
  cancelled: false,
};

/**
 * Sends one body and reports the bytes sent. Resolves with the status and text of the answer;
 * rejects with "network" or "abort".
 * @param {string} url @param {XMLHttpRequestBodyInit} body @param {(sent: number) => void} onSent
 * @returns {Promise<{status: number, text: string}>}
 */
function send(url, body, onSent) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    running.request = xhr;
    xhr.open("POST", url);
    xhr.upload.onprogress = (event) => onSent(event.loaded);
    xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText });
    xhr.onerror = () => reject(new Error("network"));
    xhr.onabort = () => reject(new Error("abort"));
    xhr.send(body);
  });
}

/** The message of a failed upload answer: the JSON "error", else the text. @param {string} text */
function answerText(text) {
  const trimmed = text.trim();
  if (trimmed.startsWith("{")) {
    try {
      const parsed = JSON.parse(trimmed);
      if (typeof parsed.error === "string" && parsed.error) return parsed.error;
    } catch {
      // Shown as text.
    }
  }
  return trimmed || "Ошибка загрузки";
}

/** @param {number} seconds */
function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
}

/** The details beside the status text: bytes, percent, speed, time left, and a cancel button. */
function transferBox() {
  let box = document.getElementById("status-transfer");
  if (!box) {
    box = el(
      "span",
      { class: "status-transfer", id: "status-transfer", hidden: true },
      el("span", { class: "transfer-text", id: "transfer-text" }),
      el("button", {
        type: "button",
        class: "btn btn-small transfer-cancel",
        id: "transfer-cancel",
        text: "Отменить",
        on: { click: cancelUpload },
      }),
    );
    byId("status-op").after(box);
  }
  return box;
}

/** Stops the running upload batch; the request in flight is aborted. */
export function cancelUpload() {
  running.cancelled = true;
  running.request?.abort();
}

/**
 * Uploads the items, one request each, in order; the conflict check comes first.
 * @param {UploadItem[]} items
 */
export async function uploadItems(items) {
  if (!mayWrite() || items.length === 0) return;
  /** @type {{item: UploadItem, target: string}[]} */
  let planned = items.map((item) => ({ item, target: targetPath(item) }));
  if (!state.agentView) {
    const check = await checkConflicts(planned.map((p) => p.target));
    if (check && check.existing.length > 0) {
      const choice = await askConflict(check.existing);
      if (choice === null || choice === "cancel") return;
      const existing = new Set(check.existing);
      if (choice === "skip") {
        planned = planned.filter((p) => !existing.has(p.target));
        if (planned.length === 0) {
          toast("Все выбранные файлы уже существуют — загружать нечего", "info");
          return;
        }
      } else if (choice === "rename") {
        planned = renameConflicts(planned, existing, check.dirs);
      }
    }
  }
  await sendBatch(planned);
}

/**
 * The bytes of all files. The size of a file from a picked or dropped folder is asked of the
 * file system on first use, about half a millisecond each, so thousands are summed in slices
 * with a pause between them rather than in one long task.
 * @param {File[]} files
 */
async function totalSize(files) {
  let total = 0;
  for (let start = 0; start < files.length; start += 100) {
    for (const file of files.slice(start, start + 100)) total += file.size;
    if (start + 100 < files.length) await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return total;
}

/** @param {{item: UploadItem, target: string}[]} planned */
async function sendBatch(planned) {
  const count = planned.length;
  const total = await totalSize(planned.map((p) => p.item.file));
  const label = (/** @type {number} */ done) => (count === 1 ? "Загрузка файлов..." : `Загрузка файлов (${done}/${count})...`);
  statusStart(label(0), true);
  const box = transferBox();
  box.hidden = false;
  const text = byId("transfer-text");
  running.cancelled = false;
  const started = performance.now();
  let doneBytes = 0;
  let lastDraw = 0;
  /** @param {number} index @param {number} sent @param {boolean} force */
  const draw = (index, sent, force) => {
    const now = performance.now();
    if (!force && now - lastDraw < 100) return;
    lastDraw = now;
    const file = planned[index]?.item.file;
    const fraction = file && file.size > 0 ? Math.min(sent / file.size, 0.95) : 0;
    statusProgress(((index + fraction) / count) * 100);
    const bytes = Math.min(doneBytes + sent, total);
    const seconds = (now - started) / 1000;
    const speed = seconds > 0.2 ? bytes / seconds : 0;
    const parts = [`${formatSize(bytes)} из ${formatSize(total)}`, `${total ? Math.floor((bytes / total) * 100) : 100} %`];
    if (speed > 0) {
      parts.push(`${formatSize(speed)}/с`);
      parts.push(`осталось ${clock((total - bytes) / speed)}`);
    }
    // A large file gets its own figure, so that a long wait on one file is visible.
    if (file && count > 1 && file.size >= 8 * 1024 * 1024) parts.push(`${file.name}: ${Math.floor((sent / file.size) * 100)} %`);
    text.textContent = parts.join(" · ");
  };
  try {
    for (let index = 0; index < count; index++) {
      if (running.cancelled) break;
      const { item, target } = planned[index];
      draw(index, 0, true);
      if (state.agentView && item.file.size === 0) {
        const made = await writeEmptyDeviceFile(state.agentView.id, joinPath(state.currentDir, target));
        if (!made.ok) {
          toast(made.message, "error");
          return;
        }
        continue;
      }
      const { url, body } = uploadRequest(item.file, target);
      let answer;
      try {
        answer = await send(url, body, (sent) => draw(index, sent, false));
      } catch (error) {
        if (/** @type {Error} */ (error).message === "abort") toast("Загрузка отменена", "warning");
        else toast("Ошибка сети", "error");
        return;
      }
      if (answer.status < 200 || answer.status > 299) {
        toast(answerText(answer.text), "error");
        return;
      }
      doneBytes += item.file.size;
      byId("status-op").textContent = label(index + 1);
      draw(index + 1, 0, true);
    }
    if (running.cancelled) toast("Загрузка отменена", "warning");
    else toast(count === 1 ? "Файл загружен" : `Загружено файлов: ${count}`, "success");
  } finally {
    running.request = null;
    box.hidden = true;
    text.textContent = "";
    statusDone();
    resetInputs();
    await loadFiles();
  }
}

/** The address and body of one file's upload. @param {File} file @param {string} target */
function uploadRequest(file, target) {
  if (state.agentView) {
    return {
      url: deviceUploadUrl(state.agentView.id, state.currentDir, target),
      body: file,
    };
  }
  const form = new FormData();
  form.append("paths_0", target);
  form.append("files", file, file.name);
  return { url: apiUrl("/api/files/upload", fileParams({ sub_dir: state.currentDir })), body: form };
}

// --- File choosers and drops ---------------------------------------------------------------------

/** @type {HTMLInputElement[]} */
const inputs = [];

function resetInputs() {
  for (const input of inputs) input.value = "";
}

/** A hidden file input; `folder` picks a whole folder tree. @param {boolean} folder */
function fileInput(folder) {
  const input = el("input", { type: "file", multiple: true, hidden: true, class: folder ? "upload-folder-input" : "upload-files-input" });
  if (folder) input.webkitdirectory = true;
  input.addEventListener("change", () => {
    const files = [...(input.files ?? [])];
    // Emptied when the batch is over, so that choosing the same files again is a change too.
    void uploadItems(files.map((file) => ({ file, path: folder ? file.webkitRelativePath : "" }))).finally(resetInputs);
  });
  document.body.append(input);
  inputs.push(input);
  return input;
}

/** @type {HTMLInputElement | null} */
let filesInput = null;
/** @type {HTMLInputElement | null} */
let folderInput = null;

export function chooseFiles() {
  if (!mayWrite()) return;
  filesInput ??= fileInput(false);
  filesInput.click();
}

export function chooseFolder() {
  if (!mayWrite()) return;
  folderInput ??= fileInput(true);
  folderInput.click();
}

/**
 * Every file below a dropped entry, read in batches until a batch comes back empty.
 * @param {FileSystemEntry} entry @param {UploadItem[]} out
 */
async function walkEntry(entry, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => /** @type {FileSystemFileEntry} */ (entry).file(resolve, reject));
    out.push({ file, path: entry.fullPath.replace(/^\/+/, "") });
    return;
  }
  if (!entry.isDirectory) return;
  const reader = /** @type {FileSystemDirectoryEntry} */ (entry).createReader();
  for (;;) {
    /** @type {FileSystemEntry[]} */
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    for (const child of batch) await walkEntry(child, out);
  }
}

/** The upload items of a drop: folders walked, plain files as they are. @param {DataTransfer} data */
export async function droppedItems(data) {
  /** @type {UploadItem[]} */
  const out = [];
  const pairs = [...data.items]
    .filter((item) => item.kind === "file")
    .map((item) => ({ entry: item.webkitGetAsEntry?.() ?? null, file: item.getAsFile() }));
  for (const { entry, file } of pairs) {
    const before = out.length;
    if (entry) {
      try {
        await walkEntry(entry, out);
      } catch {
        // Read as the plain file below.
      }
    }
    if (out.length === before && file && !(entry && entry.isDirectory)) out.push({ file, path: "" });
  }
  return out;
}

/** Whether a drag comes from one of the two panels rather than the desktop. @param {DragEvent} event */
export function panelDrag(event) {
  return Boolean(event.dataTransfer?.types.includes(panelDragType) || /** @type {any} */ (window).zdDragPayload);
}

/** The whole window takes desktop drops; the browser never opens a dropped file itself. */
function wireDrops() {
  let depth = 0;
  const body = document.body;
  const isFiles = (/** @type {DragEvent} */ event) => Boolean(event.dataTransfer?.types.includes("Files")) && !panelDrag(event);
  window.addEventListener("dragenter", (event) => {
    if (!isFiles(event)) return;
    event.preventDefault();
    depth++;
    body.classList.add("zd-dropping");
  });
  window.addEventListener("dragover", (event) => {
    if (panelDrag(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = isFiles(event) ? "copy" : "none";
  });
  window.addEventListener("dragleave", (event) => {
    if (!isFiles(event)) return;
    depth = Math.max(0, depth - 1);
    if (depth === 0) body.classList.remove("zd-dropping");
  });
  window.addEventListener("drop", (event) => {
    if (panelDrag(event)) return;
    event.preventDefault();
    depth = 0;
    body.classList.remove("zd-dropping");
    const data = event.dataTransfer;
    if (!data || !data.types.includes("Files") || byId("main-screen").hidden) return;
    if (!mayWrite()) return;
    statusStart("Чтение файлов...");
    void droppedItems(data).then(
      (items) => {
        statusDone();
        return uploadItems(items);
      },
      () => {
        statusDone();
        toast("Не удалось прочитать файлы", "error");
      },
    );
  });
}

/** Wires the drop handling; the actions are installed by main.js. */
export function initTransfers() {
  wireDrops();
}

// The rich-text editor of a note: a formatting bar over an editable body, checklists, tables,
// links and pictures, and autosave. Saves are chained one after the other, so an edit made
// while a save is in flight is saved right after it, and leaving waits for the last one; a save
// that fails keeps the text on the page and says so.

import { errorText, request } from "../api.js";
import { choiceDialog, promptDialog, toast } from "../dialogs.js";
import { clear, el } from "../dom.js";
import { showMenu } from "../menu.js";
import { previewUrl } from "../panel.js";
import { fileKind, settings } from "../settings.js";
import { state } from "../state.js";
import { deleteNote, showList, showPictures, viewNote } from "./notes.js";
import { cleanNoteHtml, pictureLink } from "./sanitize.js";
import { deriveTitle } from "./text.js";

/** @typedef {import("./notes.js").Note} Note @typedef {import("./notes.js").Topic} Topic */

export const palette = [
  "#ffffff", "#e2e8f0", "#94a3b8", "#64748b", "#334155", "#0f172a", "#ef4444", "#f97316", "#f59e0b",
  "#eab308", "#22c55e", "#10b981", "#06b6d4", "#3b82f6", "#6366f1", "#a855f7", "#ec4899", "#78716c",
  "#fecaca", "#fed7aa", "#fde68a", "#bbf7d0", "#bfdbfe", "#e9d5ff",
];

const autosaveDelay = 1200;

/**
 * The open editor, or null.
 * @type {{note: Note | null, topic: Topic | undefined, body: HTMLElement, dot: HTMLElement,
 *   stateText: HTMLElement, lastSaved: string, timer: ReturnType<typeof setTimeout> | undefined,
 *   chain: Promise<boolean>, failed: boolean, plainPaste: boolean} | null}
 */
let editor = null;

export function editorOpen() {
  return editor !== null;
}

/** The stored form of the body: pictures back to links, editor-only attributes gone. @param {HTMLElement} body */
export function storedHtml(body) {
  const copy = /** @type {HTMLElement} */ (body.cloneNode(true));
  for (const img of copy.querySelectorAll("img[data-href]")) {
    const address = img.getAttribute("data-href") ?? "";
    img.replaceWith(pictureLink(document, address, img.getAttribute("alt") ?? "", img.getAttribute("style") ?? ""));
  }
  for (const node of copy.querySelectorAll("[contenteditable]")) node.removeAttribute("contenteditable");
  for (const node of copy.querySelectorAll(".zd-selected-img, .zd-cell-selected")) {
    node.classList.remove("zd-selected-img", "zd-cell-selected");
    if (!node.getAttribute("class")) node.removeAttribute("class");
  }
  // Reading the markup serializes it; nothing is parsed back from this text into the page.
  // eslint-disable-next-line no-restricted-properties
  return copy.innerHTML;
}

/** True when the body holds something worth keeping: text, a picture, a table or a rule. @param {HTMLElement} body */
function hasContent(body) {
  return Boolean((body.textContent ?? "").trim()) || body.querySelector("img, a.zd-note-imglink, table, hr") !== null;
}

/** @param {"saved" | "dirty" | "saving" | "failed"} kind @param {string} text */
function setState(kind, text) {
  if (!editor) return;
  editor.dot.dataset.state = kind;
  editor.stateText.textContent = text;
  editor.dot.title = text;
}

function markDirty() {
  if (!editor) return;
  setState("dirty", "Изменено…");
  clearTimeout(editor.timer);
  editor.timer = setTimeout(() => void save(), autosaveDelay);
}

/** Queues a save after any in flight; resolves with whether the text is stored. */
function save() {
  if (!editor) return Promise.resolve(true);
  const current = editor;
  clearTimeout(current.timer);
  current.chain = current.chain.then(() => saveOnce(current));
  return current.chain;
}

/** @param {NonNullable<typeof editor>} current */
async function saveOnce(current) {
  const html = storedHtml(current.body);
  if (html === current.lastSaved && !current.failed) return true;
  if (!current.note && !hasContent(current.body)) return true;
  if (html === current.lastSaved && current.note) {
    current.failed = false;
    if (editor === current) setState("saved", "Сохранено");
    return true;
  }
  const title = deriveTitle(current.body);
  if (editor === current) setState("saving", "Сохранение…");
  try {
    const creating = !current.note;
    const response = creating
      ? await request("/api/notes/create", { method: "POST", json: { id: 0, title, content: html, topic_id: current.topic?.id ?? 0 } })
      : await request("/api/notes/update", {
          method: "POST",
          json: { id: current.note?.id, title, content: html, topic_id: current.note?.topic_id ?? 0 },
        });
    if (!response.ok) throw new Error(await errorText(response, "Ошибка автосохранения"));
    const now = new Date().toISOString();
    if (creating) {
      const answer = await response.json();
      current.note = {
        id: answer.id, title, content: html, topic_id: current.topic?.id ?? 0, vault: Boolean(current.topic?.vault),
        created_at: now, updated_at: now,
      };
    } else if (current.note) {
      current.note.title = title;
      current.note.content = html;
      current.note.updated_at = now;
    }
    current.lastSaved = html;
    current.failed = false;
    if (editor === current) {
      const dirty = storedHtml(current.body) !== html;
      if (!dirty) setState("saved", "Сохранено");
      current.body.closest(".note-editor")?.querySelector(".editor-delete")?.removeAttribute("hidden");
    }
    return true;
  } catch (error) {
    current.failed = true;
    const message = error instanceof Error && error.message ? error.message : "Ошибка автосохранения";
    if (editor === current) setState("failed", `Не сохранено: ${message}`);
    toast(`Не сохранено: ${message}`, "error");
    return false;
  }
}

/** Saves pending changes and closes the editor; false (editor kept) when the save failed. */
export async function leaveEditor() {
  if (!editor) return true;
  const current = editor;
  const ok = await save();
  if (!ok || editor !== current) return ok && editor === null;
  editor = null;
  return true;
}

/** "Готово": saves at once and shows the note, or returns to the list for an empty new note. */
async function done() {
  if (!editor) return;
  const current = editor;
  const wasNew = !current.note;
  const before = current.lastSaved;
  const ok = await save();
  if (!ok) {
    toast("Не удалось сохранить", "error");
    return;
  }
  editor = null;
  if (!current.note) {
    await showList();
    return;
  }
  if (current.lastSaved !== before || wasNew) toast(wasNew ? "Заметка создана" : "Заметка обновлена", "success");
  await viewNote(current.note.id);
}

// --- Editing commands ------------------------------------------------------------------------

/** @param {string} command @param {string} [value] */
function exec(command, value) {
  editor?.body.focus();
  document.execCommand(command, false, value);
  markDirty();
}

/** The element of the selection's start inside the body, or null. */
function selectionElement() {
  const selection = window.getSelection();
  if (!editor || !selection || selection.rangeCount === 0) return null;
  let node = selection.getRangeAt(0).startContainer;
  if (node.nodeType !== Node.ELEMENT_NODE) node = /** @type {Node} */ (node.parentNode);
  return editor.body.contains(node) ? /** @type {Element} */ (node) : null;
}

/** Inserts a node at the caret (or at the end) and puts the caret after it. @param {Node} node */
function insertNode(node) {
  if (!editor) return;
  editor.body.focus();
  const selection = window.getSelection();
  let range;
  if (selection && selection.rangeCount > 0 && editor.body.contains(selection.getRangeAt(0).startContainer)) {
    range = selection.getRangeAt(0);
    range.deleteContents();
  } else {
    range = document.createRange();
    range.selectNodeContents(editor.body);
    range.collapse(false);
  }
  const last = node.nodeType === Node.DOCUMENT_FRAGMENT_NODE ? node.lastChild : node;
  range.insertNode(node);
  if (last && selection) {
    const after = document.createRange();
    after.setStartAfter(last);
    after.collapse(true);
    selection.removeAllRanges();
    selection.addRange(after);
  }
  markDirty();
}

/**
 * Puts a block (a table) beside the paragraph of the caret rather than inside it, taking the
 * place of an empty paragraph, and follows it with an empty paragraph to write on.
 * @param {HTMLElement} block
 */
function insertBlock(block) {
  if (!editor) return;
  const body = editor.body;
  let at = selectionElement();
  while (at && at.parentElement !== body && at !== body) at = at.parentElement;
  const after = el("p", {}, el("br"));
  if (!at || at === body) body.append(block, after);
  else if (!(at.textContent ?? "").trim() && !at.querySelector("img, table, hr")) at.replaceWith(block, after);
  else at.after(block, after);
  placeCaret(after, 0);
  markDirty();
}

/** Makes the checklist boxes of a body non-editable, the form the editor needs. @param {ParentNode} body */
function prepareChecklists(body) {
  for (const box of body.querySelectorAll(".zd-todo-box")) box.setAttribute("contenteditable", "false");
}

function todoBox() {
  return el("span", { class: "zd-todo-box", contenteditable: "false" });
}

function toggleChecklist() {
  const li = selectionElement()?.closest("li");
  const list = li?.parentElement;
  if (li && list && list.classList.contains("zd-todo")) {
    // Back to plain paragraphs.
    const paragraphs = [...list.children].map((item) => {
      item.querySelector(".zd-todo-box")?.remove();
      return el("p", {}, ...item.childNodes);
    });
    list.replaceWith(...paragraphs);
    markDirty();
    return;
  }
  const text = window.getSelection()?.toString() ?? "";
  const lines = text ? text.split(/\n+/).filter(Boolean) : [""];
  if (text) window.getSelection()?.deleteFromDocument();
  const list2 = el("ul", { class: "zd-todo" }, lines.map((line) => el("li", {}, todoBox(), line || el("br"))));
  insertNode(list2);
  const first = list2.querySelector("li");
  if (first) placeCaret(first, first.childNodes.length);
}

/** @param {Node} node @param {number} offset */
function placeCaret(node, offset) {
  const range = document.createRange();
  range.setStart(node, offset);
  range.collapse(true);
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

/** Enter inside a checklist item starts a fresh item (or leaves the list from an empty one). @param {KeyboardEvent} event */
function checklistEnter(event) {
  const li = selectionElement()?.closest("ul.zd-todo > li");
  if (!li || event.shiftKey) return false;
  event.preventDefault();
  const list = /** @type {HTMLElement} */ (li.parentElement);
  if (!(li.textContent ?? "").trim()) {
    const paragraph = el("p", {}, el("br"));
    li.remove();
    list.after(paragraph);
    if (!list.children.length) list.remove();
    placeCaret(paragraph, 0);
  } else {
    const selection = window.getSelection();
    const range = selection?.getRangeAt(0);
    const next = el("li", {}, todoBox());
    if (range) {
      const tail = document.createRange();
      tail.setStart(range.endContainer, range.endOffset);
      tail.setEnd(li, li.childNodes.length);
      next.append(tail.extractContents());
    }
    if (next.childNodes.length === 1) next.append(el("br"));
    li.after(next);
    placeCaret(next, 1);
  }
  markDirty();
  return true;
}

/** @param {"foreColor" | "hiliteColor"} command @param {HTMLElement} anchor */
function colourMenu(command, anchor) {
  const box = anchor.getBoundingClientRect();
  const saved = saveSelection();
  const pop = el(
    "div",
    { class: "editor-pop palette", style: { left: `${box.left}px`, top: `${box.bottom + 4}px` } },
    palette.map((colour) =>
      el("button", {
        type: "button",
        class: "swatch",
        title: colour,
        "aria-label": colour,
        style: { background: colour },
        on: { click: () => { closePop(); restoreSelection(saved); exec(command, colour); } },
      }),
    ),
    el("button", {
      type: "button",
      class: "btn btn-small swatch-clear",
      text: "Сбросить",
      on: {
        click: () => {
          closePop();
          restoreSelection(saved);
          exec(command, command === "foreColor" ? "inherit" : "transparent");
        },
      },
    }),
  );
  openPop(pop);
}

/** @type {HTMLElement | null} */
let pop = null;
/** @param {HTMLElement} node */
function openPop(node) {
  closePop();
  pop = node;
  document.body.append(node);
  setTimeout(() => document.addEventListener("mousedown", outsidePop, true), 0);
}
function closePop() {
  pop?.remove();
  pop = null;
  document.removeEventListener("mousedown", outsidePop, true);
}
/** @param {MouseEvent} event */
function outsidePop(event) {
  if (pop && !pop.contains(/** @type {Node} */ (event.target))) closePop();
}

function saveSelection() {
  const selection = window.getSelection();
  return selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
}
/** @param {Range | null} range */
function restoreSelection(range) {
  if (!range || !editor) return;
  editor.body.focus();
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
}

async function insertLink() {
  const saved = saveSelection();
  const address = await promptDialog("Адрес ссылки:", "https://");
  if (!address || address === "https://") return;
  restoreSelection(saved);
  const text = window.getSelection()?.toString();
  if (text) exec("createLink", address);
  else insertNode(el("a", { href: address, target: "_blank", rel: "noopener", text: address }));
  // Links made by the browser lack the target the stored form wants.
  for (const link of editor?.body.querySelectorAll("a:not([target])") ?? []) {
    link.setAttribute("target", "_blank");
    link.setAttribute("rel", "noopener");
  }
}

/** Inserts a picture given by its address: links for this and other sites, else a plain picture. @param {string} address */
function insertPicture(address) {
  const trimmed = address.trim();
  if (/^(https?:\/\/|\/)/i.test(trimmed)) {
    const holder = document.createDocumentFragment();
    holder.append(pictureLink(document, trimmed, "", ""));
    showPictures(holder);
    insertNode(holder);
  } else {
    insertNode(el("img", { class: "zd-note-img", src: trimmed, alt: "" }));
  }
}

async function pictureMenu() {
  const saved = saveSelection();
  const way = await choiceDialog("Картинка", [
    { value: "files", label: "Из файлов", description: "Выбрать картинку из файлового менеджера", recommended: true },
    { value: "link", label: "По ссылке", description: "Вставить ссылку на изображение (подгрузится при просмотре)" },
  ]);
  if (way === "link") {
    const address = await promptDialog("URL картинки:", "https://");
    if (!address || address === "https://") return;
    restoreSelection(saved);
    insertPicture(address);
  } else if (way === "files") {
    const images = state.currentFiles.filter((f) => !f.virtual && !f.is_dir && fileKind(f.name, false) === "image");
    if (!images.length) {
      toast("В текущей папке нет картинок.", "info");
      return;
    }
    const name = await choiceDialog("Из файлов", images.map((f) => ({ value: f.name, label: f.name })));
    if (!name) return;
    restoreSelection(saved);
    insertPicture(previewUrl(name));
  }
}

/** The file name a pasted picture gets in "_notes". @param {string} type */
export function pastedPictureName(type) {
  let ext = (type.split("/")[1] ?? "").toLowerCase().replace(/[^a-z0-9].*$/, "");
  if (ext === "jpeg") ext = "jpg";
  if (!ext || ext.length > 5) ext = "png";
  const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  const random = Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => letters[b % letters.length]).join("");
  return `note-${Date.now()}-${random}.${ext}`;
}

/** Uploads a picture into "_notes" and inserts it. @param {Blob} blob */
async function uploadPicture(blob) {
  const name = pastedPictureName(blob.type);
  const form = new FormData();
  form.append("files", blob, name);
  try {
    let response = await request("/api/files/upload", { method: "POST", params: { sub_dir: "_notes" }, body: form });
    if (response.status === 404 || response.status === 400) {
      // The media folder is made on first use.
      await request("/api/files/mkdir", { method: "POST", params: { sub_dir: "", name: "_notes" } });
      response = await request("/api/files/upload", { method: "POST", params: { sub_dir: "_notes" }, body: form });
    }
    if (!response.ok) throw new Error(await errorText(response, ""));
  } catch {
    toast("Не удалось вставить картинку", "error");
    return;
  }
  insertPicture(`/api/files/view?${new URLSearchParams({ sub_dir: "_notes", name, preview: "true" })}`);
}

async function pasteFromClipboard(textOnly = false) {
  const clipboard = navigator.clipboard;
  if (!clipboard || (!textOnly && !clipboard.read) || (textOnly && !clipboard.readText)) {
    toast("Браузер не даёт прочитать буфер обмена — используйте Ctrl+V", "info");
    return;
  }
  try {
    if (textOnly) {
      const text = await clipboard.readText();
      if (!text) toast("Буфер обмена пуст", "info");
      else insertNode(document.createTextNode(text));
      return;
    }
    const items = await clipboard.read();
    if (!items.length) {
      toast("Буфер обмена пуст", "info");
      return;
    }
    for (const item of items) {
      const image = item.types.find((t) => t.startsWith("image/"));
      if (image) {
        await uploadPicture(await item.getType(image));
        return;
      }
    }
    for (const item of items) {
      if (item.types.includes("text/plain")) {
        const text = await (await item.getType("text/plain")).text();
        if (text) {
          insertNode(document.createTextNode(text));
          return;
        }
      }
    }
    toast("В буфере нет картинки или текста", "info");
  } catch {
    toast("Браузер не даёт прочитать буфер обмена — используйте Ctrl+V", "info");
  }
}

/** @param {ClipboardEvent} event */
function onPaste(event) {
  const data = event.clipboardData;
  if (!data || !editor) return;
  event.preventDefault();
  const plain = editor.plainPaste;
  editor.plainPaste = false;
  const file = [...data.files].find((f) => f.type.startsWith("image/"));
  if (file && !plain) {
    void uploadPicture(file);
    return;
  }
  const html = data.getData("text/html");
  if (html && !plain) {
    const fragment = cleanNoteHtml(html);
    showPictures(fragment);
    prepareChecklists(fragment);
    insertNode(document.importNode(fragment, true));
    return;
  }
  const text = data.getData("text/plain");
  if (text) document.execCommand("insertText", false, text);
}

/** @param {DragEvent} event */
function onDrop(event) {
  const files = [...(event.dataTransfer?.files ?? [])].filter((f) => f.type.startsWith("image/"));
  if (!files.length) return;
  event.preventDefault();
  const caret = document.caretRangeFromPoint?.(event.clientX, event.clientY);
  if (caret) {
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(caret);
  }
  for (const file of files) void uploadPicture(file);
}

// --- Tables ----------------------------------------------------------------------------------

/** @param {number} rows @param {number} cols */
export function makeTable(rows, cols) {
  const row = (/** @type {"td" | "th"} */ tag) => el("tr", {}, Array.from({ length: cols }, () => el(tag, {}, el("br"))));
  const table = el("table", { class: "zd-table" });
  if (rows > 1) table.append(el("thead", {}, row("th")), el("tbody", {}, Array.from({ length: rows - 1 }, () => row("td"))));
  else table.append(el("tbody", {}, row("td")));
  return table;
}

/** @param {HTMLElement} anchor */
function tableGrid(anchor) {
  const box = anchor.getBoundingClientRect();
  const saved = saveSelection();
  const label = el("div", { class: "grid-label", text: "3 × 3" });
  /** @type {HTMLElement[]} */
  const cells = [];
  const grid = el("div", { class: "table-grid" });
  /** @param {number} r @param {number} c */
  const light = (r, c) => {
    for (const cell of cells) cell.classList.toggle("on", Number(cell.dataset.r) <= r && Number(cell.dataset.c) <= c);
    label.textContent = `${r} × ${c}`;
  };
  for (let r = 1; r <= 8; r++) {
    for (let c = 1; c <= 8; c++) {
      const cell = el("button", {
        type: "button",
        class: "grid-cell",
        dataset: { r, c },
        "aria-label": `${r} × ${c}`,
        on: {
          mouseenter: () => light(r, c),
          focus: () => light(r, c),
          click: () => {
            closePop();
            restoreSelection(saved);
            insertBlock(makeTable(r, c));
          },
        },
      });
      cells.push(cell);
      grid.append(cell);
    }
  }
  openPop(el("div", { class: "editor-pop", style: { left: `${Math.max(8, box.left - 100)}px`, top: `${box.bottom + 4}px` } }, grid, label));
  light(3, 3);
}

/** @param {HTMLTableCellElement} cell */
function cellIndex(cell) {
  return [.../** @type {HTMLTableRowElement} */ (cell.parentElement).cells].indexOf(cell);
}

/** @param {HTMLTableCellElement} cell @param {number} x @param {number} y */
function tableMenu(cell, x, y) {
  const row = /** @type {HTMLTableRowElement} */ (cell.parentElement);
  const table = /** @type {HTMLTableElement} */ (cell.closest("table"));
  const column = cellIndex(cell);
  const change = (/** @type {() => void} */ action) => () => {
    action();
    markDirty();
  };
  const newRow = () => el("tr", {}, Array.from({ length: row.cells.length }, () => el("td", {}, el("br"))));
  /** @param {(c: HTMLElement) => void} each */
  const eachInColumn = (each) => {
    for (const r of table.rows) {
      const target = r.cells[Math.min(column, r.cells.length - 1)];
      if (target) each(target);
    }
  };
  const fill = (/** @type {HTMLElement[]} */ targets) => () => {
    const colours = palette.map((c) => ({ value: c, label: c }));
    void choiceDialog("Цвет заливки", [{ value: "", label: "Без заливки" }, ...colours]).then((colour) => {
      if (colour === null) return;
      for (const target of targets) target.style.backgroundColor = colour;
      markDirty();
    });
  };
  showMenu(
    [
      { label: "Строка выше", action: change(() => row.before(newRow())) },
      { label: "Строка ниже", action: change(() => row.after(newRow())) },
      { label: "Столбец слева", action: change(() => eachInColumn((c) => c.before(el(c.tagName === "TH" ? "th" : "td", {}, el("br"))))) },
      { label: "Столбец справа", action: change(() => eachInColumn((c) => c.after(el(c.tagName === "TH" ? "th" : "td", {}, el("br"))))) },
      "-",
      { label: "Объединить с ячейкой справа", disabled: !cell.nextElementSibling, action: change(() => {
          const next = /** @type {HTMLTableCellElement} */ (cell.nextElementSibling);
          cell.append(" ", ...next.childNodes);
          cell.colSpan += next.colSpan;
          next.remove();
        }) },
      { label: "Разделить ячейку", disabled: cell.colSpan <= 1, action: change(() => {
          const extra = cell.colSpan - 1;
          cell.colSpan = 1;
          cell.removeAttribute("colspan");
          for (let i = 0; i < extra; i++) cell.after(el(cell.tagName === "TH" ? "th" : "td", {}, el("br")));
        }) },
      "-",
      { label: "Цвет ячейки…", action: fill([cell]) },
      { label: "Цвет строки…", action: fill([...row.cells]) },
      { label: "Цвет столбца…", action: () => { const list = /** @type {HTMLElement[]} */ ([]); eachInColumn((c) => list.push(c)); fill(list)(); } },
      { label: "Цвет таблицы…", action: fill([...table.querySelectorAll("td, th")].map((c) => /** @type {HTMLElement} */ (c))) },
      "-",
      { label: "Удалить строку", danger: true, action: change(() => (table.rows.length > 1 ? row.remove() : table.remove())) },
      { label: "Удалить столбец", danger: true, action: change(() => {
          eachInColumn((c) => c.remove());
          if (!table.querySelector("td, th")) table.remove();
        }) },
      { label: "Удалить таблицу", danger: true, action: change(() => table.remove()) },
    ],
    x,
    y,
    "Таблица",
  );
}

/** Tab, Shift+Tab and the arrows at a cell's edge move between cells. @param {KeyboardEvent} event */
function tableKeys(event) {
  const cell = /** @type {HTMLTableCellElement | null} */ (selectionElement()?.closest("td, th") ?? null);
  if (!cell) return false;
  const table = /** @type {HTMLTableElement} */ (cell.closest("table"));
  const cellsInOrder = [...table.querySelectorAll("td, th")];
  const index = cellsInOrder.indexOf(cell);
  let target = null;
  if (event.key === "Tab") {
    target = cellsInOrder[index + (event.shiftKey ? -1 : 1)] ?? null;
    if (!target && !event.shiftKey) {
      const row = el("tr", {}, Array.from({ length: /** @type {HTMLTableRowElement} */ (cell.parentElement).cells.length }, () => el("td", {}, el("br"))));
      (table.tBodies[0] ?? table).append(row);
      target = row.cells[0];
      markDirty();
    }
    event.preventDefault();
  } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
    const rows = [...table.rows];
    const rowIndex = rows.indexOf(/** @type {HTMLTableRowElement} */ (cell.parentElement));
    const other = rows[rowIndex + (event.key === "ArrowDown" ? 1 : -1)];
    if (!other) return false;
    target = other.cells[Math.min(cellIndex(cell), other.cells.length - 1)] ?? null;
    event.preventDefault();
  } else {
    return false;
  }
  if (target) {
    const range = document.createRange();
    range.selectNodeContents(target);
    range.collapse(false);
    window.getSelection()?.removeAllRanges();
    window.getSelection()?.addRange(range);
  }
  return true;
}

/** Column widths follow a drag on a cell's right edge. @param {PointerEvent} event */
function startColumnDrag(event) {
  const cell = /** @type {HTMLElement} */ (event.target).closest("td, th");
  if (!(cell instanceof HTMLTableCellElement)) return;
  const box = cell.getBoundingClientRect();
  if (event.clientX < box.right - 6) return;
  event.preventDefault();
  const table = /** @type {HTMLTableElement} */ (cell.closest("table"));
  const column = cellIndex(cell);
  const startX = event.clientX;
  const startWidth = box.width;
  /** @param {PointerEvent} move */
  const onMove = (move) => {
    const width = `${Math.max(30, Math.round(startWidth + move.clientX - startX))}px`;
    for (const r of table.rows) {
      const target = r.cells[column];
      if (target) target.style.width = width;
    }
  };
  const onUp = () => {
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    markDirty();
  };
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
}

// --- Picture frame ---------------------------------------------------------------------------

/** @type {HTMLElement | null} */
let frame = null;

/** Shows the resize frame with four handles on a picture of the body. @param {HTMLImageElement} img */
function selectPicture(img) {
  frame?.remove();
  const body = /** @type {HTMLElement} */ (editor?.body);
  const host = /** @type {HTMLElement} */ (body.parentElement);
  frame = el("div", { class: "img-frame" }, ["nw", "ne", "sw", "se"].map((corner) => el("span", { class: `img-handle ${corner}`, dataset: { corner } })));
  const place = () => {
    if (!frame) return;
    const a = img.getBoundingClientRect();
    const b = host.getBoundingClientRect();
    Object.assign(frame.style, { left: `${a.left - b.left + host.scrollLeft}px`, top: `${a.top - b.top + host.scrollTop}px`, width: `${a.width}px`, height: `${a.height}px` });
  };
  place();
  host.append(frame);
  frame.addEventListener("pointerdown", (event) => {
    const handle = /** @type {HTMLElement} */ (event.target).closest(".img-handle");
    if (!(handle instanceof HTMLElement)) return;
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = img.getBoundingClientRect().width;
    const sign = handle.dataset.corner?.endsWith("w") ? -1 : 1;
    /** @param {PointerEvent} move */
    const onMove = (move) => {
      img.style.width = `${Math.max(24, Math.round(startWidth + sign * (move.clientX - startX)))}px`;
      img.style.height = "auto";
      place();
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      markDirty();
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  });
}

function dropFrame() {
  frame?.remove();
  frame = null;
}

// --- The editor ------------------------------------------------------------------------------

/**
 * @typedef {{label: string, title: string, run: (button: HTMLElement) => void, cls?: string}} Tool
 */

/** @returns {(Tool | "|")[]} */
function tools() {
  /** @param {string} label @param {string} title @param {string} command @param {string} [value] @param {string} [cls] @returns {Tool} */
  const cmd = (label, title, command, value, cls) => ({ label, title, cls, run: () => exec(command, value) });
  return [
    cmd("↶", "Отменить", "undo"),
    cmd("↷", "Повторить", "redo"),
    "|",
    cmd("B", "Жирный", "bold", undefined, "t-bold"),
    cmd("I", "Курсив", "italic", undefined, "t-italic"),
    cmd("U", "Подчёркнутый", "underline", undefined, "t-underline"),
    cmd("S", "Зачёркнутый", "strikeThrough", undefined, "t-strike"),
    { label: "A", title: "Цвет текста", cls: "t-colour", run: (b) => colourMenu("foreColor", b) },
    { label: "▆", title: "Цвет выделения", cls: "t-highlight", run: (b) => colourMenu("hiliteColor", b) },
    cmd("x₂", "Нижний индекс", "subscript"),
    cmd("x²", "Верхний индекс", "superscript"),
    "|",
    cmd("H1", "Заголовок 1", "formatBlock", "h1"),
    cmd("H2", "Заголовок 2", "formatBlock", "h2"),
    cmd("H3", "Заголовок 3", "formatBlock", "h3"),
    cmd("¶", "Обычный текст", "formatBlock", "p"),
    "|",
    cmd("•", "Маркированный список", "insertUnorderedList"),
    cmd("1.", "Нумерованный список", "insertOrderedList"),
    { label: "☑", title: "Чек-лист", run: toggleChecklist },
    cmd("❝", "Цитата", "formatBlock", "blockquote"),
    cmd("</>", "Блок кода", "formatBlock", "pre"),
    "|",
    cmd("⇤", "По левому краю", "justifyLeft"),
    cmd("↔", "По центру", "justifyCenter"),
    cmd("⇥", "По правому краю", "justifyRight"),
    "|",
    { label: "🔗", title: "Ссылка", run: () => void insertLink() },
    { label: "🖼", title: "Картинка", run: () => void pictureMenu() },
    { label: "📋", title: "Картинка из буфера обмена", run: () => void pasteFromClipboard() },
    { label: "▦", title: "Таблица", run: (b) => tableGrid(b) },
    cmd("―", "Горизонтальная линия", "insertHorizontalRule"),
    { label: "⌫", title: "Очистить форматирование", run: clearFormatting },
  ];
}

function clearFormatting() {
  exec("removeFormat");
  const selection = window.getSelection();
  if (!editor || !selection || selection.rangeCount === 0) return;
  const range = selection.getRangeAt(0);
  for (const node of editor.body.querySelectorAll("[style], font[color]")) {
    if (!range.intersectsNode(node)) continue;
    const styled = /** @type {HTMLElement} */ (node);
    styled.style.removeProperty("color");
    styled.style.removeProperty("background-color");
    if (!styled.getAttribute("style")) styled.removeAttribute("style");
    styled.removeAttribute("color");
  }
  markDirty();
}

/**
 * Opens the editor in `box` for a note (null for a new one filed under `topic`).
 * @param {HTMLElement} box
 * @param {Note | null} note
 * @param {Topic | undefined} topic
 */
export async function openEditor(box, note, topic) {
  clear(box);
  box.dataset.view = "editor";
  const body = el("div", {
    class: "note-body",
    contenteditable: "true",
    role: "textbox",
    "aria-multiline": "true",
    "aria-label": "Текст заметки",
    "data-placeholder": "Начните писать…",
    spellcheck: "true",
  });
  if (note) {
    const fragment = cleanNoteHtml(note.content);
    showPictures(fragment);
    prepareChecklists(fragment);
    body.append(document.importNode(fragment, true));
  }
  const dot = el("span", { class: "save-dot", dataset: { state: "saved" } });
  const stateText = el("span", { class: "save-text", text: note ? "Сохранено" : "" });
  const bar = el(
    "div",
    { class: "editor-bar", role: "toolbar", "aria-label": "Форматирование" },
    tools().map((tool) =>
      tool === "|"
        ? el("span", { class: "bar-sep" })
        : el("button", {
            type: "button",
            class: `bar-btn ${tool.cls ?? ""}`,
            title: tool.title,
            "aria-label": tool.title,
            text: tool.label,
            on: {
              mousedown: (/** @type {MouseEvent} */ event) => event.preventDefault(),
              click: (/** @type {MouseEvent} */ event) => tool.run(/** @type {HTMLElement} */ (event.currentTarget)),
            },
          }),
    ),
  );
  const deleteButton = el("button", {
    type: "button",
    class: "btn btn-small btn-danger-ghost editor-delete",
    text: "Удалить",
    hidden: !note,
    on: {
      click: async () => {
        const current = editor;
        if (!current?.note) return;
        const target = current.note;
        clearTimeout(current.timer);
        if (await deleteNote(target)) editor = null;
      },
    },
  });
  const topicLine = el(
    "div",
    { class: "editor-topic" },
    el("span", { class: "muted", text: "Тема" }),
    el("b", { text: topic ? `${topic.vault ? "🔒 " : ""}${topic.name}` : "Без темы" }),
    topic?.vault ? el("span", { class: "badge badge-vault", text: "🔒 Зашифровано" }) : null,
  );
  const twoRows = settings.noteToolbarTwoRows();
  const head = el(
    "div",
    { class: "editor-head" + (twoRows ? " two-rows" : "") },
    el("button", { type: "button", class: "btn btn-primary btn-small", text: "Готово", on: { click: () => void done() } }),
    el("span", { class: "save-state" }, dot, stateText),
    twoRows ? null : bar,
    deleteButton,
  );
  const scroller = el("div", { class: "editor-scroll" }, body);
  box.append(el("div", { class: "note-editor" }, head, twoRows ? bar : null, topicLine, scroller));

  editor = {
    note,
    topic,
    body,
    dot,
    stateText,
    lastSaved: note ? storedHtml(body) : "",
    timer: undefined,
    chain: Promise.resolve(true),
    failed: false,
    plainPaste: false,
  };

  body.addEventListener("input", () => {
    dropFrame();
    markDirty();
  });
  body.addEventListener("paste", onPaste);
  body.addEventListener("drop", onDrop);
  body.addEventListener("pointerdown", startColumnDrag);
  body.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.shiftKey && (event.key === "V" || event.key === "v")) {
      if (editor) editor.plainPaste = true;
      return;
    }
    if (event.key === "Enter" && checklistEnter(event)) return;
    if ((event.key === "Tab" || event.key === "ArrowUp" || event.key === "ArrowDown") && tableKeys(event)) return;
    if (event.key === "Tab") {
      event.preventDefault();
      exec(event.shiftKey ? "outdent" : "indent");
    }
  });
  body.addEventListener("click", (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    const todo = target.closest(".zd-todo-box");
    if (todo) {
      todo.parentElement?.classList.toggle("done");
      markDirty();
      return;
    }
    if (target instanceof HTMLImageElement) selectPicture(target);
    else dropFrame();
  });
  body.addEventListener("contextmenu", (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    const cell = target.closest("td, th");
    event.preventDefault();
    if (cell instanceof HTMLTableCellElement) {
      tableMenu(cell, event.clientX, event.clientY);
      return;
    }
    showMenu(
      [
        { label: "Вставить", action: () => void pasteFromClipboard() },
        { label: "Вставить как текст", hint: "Ctrl+Shift+V", action: () => void pasteFromClipboard(true) },
        { label: "Выделить всё", action: () => exec("selectAll") },
      ],
      event.clientX,
      event.clientY,
    );
  });
  scroller.addEventListener("scroll", dropFrame);
  body.focus();
}

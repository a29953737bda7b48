// The notes panel: it takes the place of the preview in the right-hand panel and shows the
// list (search, pages, topic filter), the topic tree with its menu, a note read-only, and hands
// editing to editor.js. Encrypted topics need the vault unlocked; vault.js asks for it.

import { errorText, request } from "../api.js";
import { choiceDialog, confirmDialog, modalOpen, promptDialog, toast } from "../dialogs.js";
import { byId, clear, el } from "../dom.js";
import { showMenu } from "../menu.js";
import { settings, storeFlag } from "../settings.js";
import { editorOpen, leaveEditor, openEditor } from "./editor.js";
import { cleanNoteHtml, loadSanitizer, pictureSource } from "./sanitize.js";
import { noteTime, notesNoun } from "./text.js";
import { changeVaultPassword, ensureUnlocked, lockVault } from "./vault.js";

/**
 * @typedef {{id: number, title: string, content: string, topic_id: number, vault: boolean,
 *   created_at: string, updated_at: string}} Note
 * @typedef {{id: number, parent_id: number, name: string, vault: boolean, count: number}} Topic
 * @typedef {{topic: Topic, depth: number, total: number}} TreeEntry
 */

export const notes = {
  open: false,
  page: 0,
  pages: 0,
  total: 0,
  search: "",
  searchOpen: false,
  /** @type {Note[]} */
  items: [],
  /** "all", "0" or a topic id as text */
  filter: "all",
  /** @type {Topic[]} */
  topics: [],
  /** @type {Record<string, number>} */
  counts: {},
  untagged: 0,
  passwordExists: false,
  unlocked: false,
  treeOpen: false,
  /** the request of the list last sent, so that a late answer of an older one is dropped */
  listSerial: 0,
};

/** @type {HTMLElement | null} */
let root = null;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let searchTimer;

/** @param {string} path @param {unknown} [json] */
export function postJson(path, json) {
  return request(path, { method: "POST", json: json ?? {} });
}

// --- Topics ----------------------------------------------------------------------------------

/** Reloads the topics and the vault state; false when the request failed. */
export async function loadTopics() {
  try {
    const response = await request("/api/notes/topics");
    if (!response.ok) return false;
    const answer = await response.json();
    notes.topics = answer.topics ?? [];
    notes.counts = answer.counts ?? {};
    notes.untagged = answer.untagged ?? 0;
    notes.passwordExists = Boolean(answer.password_exists);
    notes.unlocked = Boolean(answer.unlocked);
    return true;
  } catch {
    return false;
  }
}

/** @param {number | string} id */
export function topicById(id) {
  return notes.topics.find((t) => String(t.id) === String(id));
}

/**
 * The tree walked depth first from the top-level topics, indented by depth; topics whose parent
 * is missing go to the top level. Totals count the notes of all subtopics.
 * @returns {TreeEntry[]}
 */
export function topicTree() {
  const ids = new Set(notes.topics.map((t) => t.id));
  /** @type {Map<number, Topic[]>} */
  const children = new Map();
  for (const topic of notes.topics) {
    const parent = topic.parent_id > 0 && ids.has(topic.parent_id) && topic.parent_id !== topic.id ? topic.parent_id : 0;
    children.set(parent, [...(children.get(parent) ?? []), topic]);
  }
  /** @type {TreeEntry[]} */
  const out = [];
  const seen = new Set();
  /** @param {number} parent @param {number} depth @returns {number} */
  const walk = (parent, depth) => {
    let sum = 0;
    for (const topic of children.get(parent) ?? []) {
      if (seen.has(topic.id)) continue;
      seen.add(topic.id);
      const entry = { topic, depth, total: 0 };
      out.push(entry);
      entry.total = (notes.counts[String(topic.id)] ?? 0) + walk(topic.id, depth + 1);
      sum += entry.total;
    }
    return sum;
  };
  walk(0, 0);
  return out;
}

/** @param {Topic | undefined} topic */
function topicLabel(topic) {
  return topic ? `${topic.vault ? "🔒 " : ""}${topic.name}` : "Без темы";
}

/**
 * Asks for a topic from the tree. Resolves with the id as text ("0" for none) or null.
 * @param {string} title
 * @param {{all?: boolean, none?: boolean, current?: string}} options
 */
export function chooseTopic(title, options) {
  const choices = [];
  if (options.all) choices.push({ value: "all", label: "Все заметки", recommended: options.current === "all" });
  if (options.none) choices.push({ value: "0", label: "Без темы", recommended: options.current === "0" });
  for (const entry of topicTree()) {
    choices.push({
      value: String(entry.topic.id),
      label: `${"\u2003".repeat(entry.depth)}${topicLabel(entry.topic)}`,
      description: `${entry.total} ${notesNoun(entry.total)}`,
      recommended: options.current === String(entry.topic.id),
    });
  }
  return choiceDialog(title, choices);
}

/** Reloads topics and list after a topic change. */
async function reloadAll() {
  await loadTopics();
  if (notes.filter !== "all" && notes.filter !== "0" && !topicById(notes.filter)) notes.filter = "all";
  drawTree();
  await loadList();
}

/** @param {number} parentId */
async function createTopic(parentId) {
  const parent = topicById(parentId);
  const name = await promptDialog(parent ? `Подтема в «${parent.name}»` : "Новая тема", "", { okText: "Создать" });
  if (name === null || !name.trim()) return;
  try {
    const response = await postJson("/api/notes/topics/create", { name: [...name.trim()].slice(0, 64).join(""), parent_id: parentId });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось создать тему"), "error");
      return;
    }
    toast("Тема создана", "success");
  } catch {
    toast("Не удалось создать тему", "error");
    return;
  }
  await reloadAll();
}

/** @param {Topic} topic */
async function renameTopic(topic) {
  const name = await promptDialog("Новое название темы", topic.name, { okText: "Сохранить" });
  if (name === null || !name.trim() || name.trim() === topic.name) return;
  try {
    const response = await postJson("/api/notes/topics/rename", { id: topic.id, name: name.trim() });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось переименовать"), "error");
      return;
    }
  } catch {
    toast("Не удалось переименовать", "error");
    return;
  }
  await reloadAll();
}

/** @param {Topic} topic */
async function deleteTopic(topic) {
  const ok = await confirmDialog(
    `Удалить тему «${topic.name}»? Подтемы станут темами верхнего уровня, а заметки темы перейдут в «Без темы».`,
    { okText: "Удалить", danger: true },
  );
  if (!ok) return;
  if (topic.vault && !(await ensureUnlocked())) return;
  try {
    const response = await postJson("/api/notes/topics/delete", { id: topic.id });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось удалить тему"), "error");
      return;
    }
  } catch {
    toast("Не удалось удалить тему", "error");
    return;
  }
  if (notes.filter === String(topic.id)) notes.filter = "all";
  await reloadAll();
}

/** @param {Topic} topic */
async function toggleEncryption(topic) {
  const enable = !topic.vault;
  if (!(await ensureUnlocked())) return;
  try {
    const response = await postJson("/api/notes/topics/encrypt", { id: topic.id, enable });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось изменить шифрование"), "error");
      return;
    }
    toast(enable ? `Тема «${topic.name}» зашифрована` : `Шифрование темы «${topic.name}» снято`, "success");
  } catch {
    toast("Не удалось изменить шифрование", "error");
    return;
  }
  await reloadAll();
}

/** @param {Topic} topic @param {number} x @param {number} y */
function topicMenu(topic, x, y) {
  showMenu(
    [
      { label: topic.vault ? "Снять шифрование" : "Зашифровать", action: () => void toggleEncryption(topic) },
      { label: "Добавить подтему…", action: () => void createTopic(topic.id) },
      { label: "Переименовать", action: () => void renameTopic(topic) },
      "-",
      { label: "Удалить", action: () => void deleteTopic(topic), danger: true },
    ],
    x,
    y,
    topic.name,
  );
}

/** Sets the topic filter, unlocking first for an encrypted topic. @param {string} filter */
async function setFilter(filter) {
  const topic = topicById(filter);
  if (topic?.vault && !(await ensureUnlocked())) return;
  notes.filter = filter;
  notes.page = 0;
  await loadList();
}

// --- List ------------------------------------------------------------------------------------

/** The elements of the panel, made once when it first opens. */
const parts = {
  /** @type {HTMLElement | null} */ count: null,
  /** @type {HTMLElement | null} */ searchRow: null,
  /** @type {HTMLInputElement | null} */ searchInput: null,
  /** @type {HTMLElement | null} */ tree: null,
  /** @type {HTMLElement | null} */ body: null,
  /** @type {HTMLElement | null} */ pager: null,
  /** @type {HTMLElement | null} */ listView: null,
  /** @type {HTMLElement | null} */ other: null,
};

/** Requests the current page and draws it. */
export async function loadList() {
  const serial = ++notes.listSerial;
  /** @type {Record<string, string | number>} */
  const params = { search: notes.search, page: notes.page, limit: 20, topic: notes.filter };
  let response;
  try {
    response = await request("/api/notes", { params });
  } catch {
    if (serial === notes.listSerial) drawFailure("Ошибка соединения с сервером");
    return;
  }
  if (serial !== notes.listSerial) return;
  if (response.status === 403) {
    notes.items = [];
    drawLocked();
    return;
  }
  if (!response.ok) {
    drawFailure(await errorText(response, "Ошибка"));
    return;
  }
  const answer = await response.json();
  if (serial !== notes.listSerial) return;
  notes.items = answer.notes ?? [];
  notes.total = answer.total ?? 0;
  notes.pages = answer.pages ?? 0;
  notes.page = answer.page ?? notes.page;
  drawList();
}

function countText() {
  const topic = topicById(notes.filter);
  const base = `${notes.total} ${notesNoun(notes.total)}`;
  if (notes.filter === "0") return `${base} · Без темы`;
  return topic ? `${base} · ${topic.name}` : base;
}

/** @param {string} text */
function drawFailure(text) {
  const body = /** @type {HTMLElement} */ (parts.body);
  clear(body);
  body.append(el("div", { class: "notes-empty" }, el("p", { class: "error-text", text: `Ошибка загрузки: ${text}` })));
  /** @type {HTMLElement} */ (parts.pager).hidden = true;
}

function drawLocked() {
  // The key may have expired or been dropped elsewhere; the tree must not offer to lock.
  notes.unlocked = false;
  drawTree();
  /** @type {HTMLElement} */ (parts.count).textContent = "🔒 заблокировано";
  const body = /** @type {HTMLElement} */ (parts.body);
  clear(body);
  body.append(
    el(
      "div",
      { class: "notes-empty notes-locked" },
      el("div", { class: "notes-empty-icon", text: "🔒" }),
      el("h3", { text: "Тема зашифрована" }),
      el("p", { text: "Введите пароль, чтобы расшифровать заметки" }),
      el(
        "div",
        { class: "notes-locked-actions" },
        el("button", {
          type: "button",
          class: "btn btn-primary",
          text: "Войти по паролю",
          on: { click: async () => (await ensureUnlocked()) && (await reloadAll()) },
        }),
        el("button", { type: "button", class: "btn", text: "Сменить пароль…", on: { click: () => void changeVaultPassword() } }),
      ),
    ),
  );
  /** @type {HTMLElement} */ (parts.pager).hidden = true;
}

/** @param {string} title @param {string} hint */
function emptyBox(title, hint) {
  return el("div", { class: "notes-empty" }, el("div", { class: "notes-empty-icon", text: "🗒" }), el("h3", { text: title }), el("p", { text: hint }));
}

/**
 * What a list item shows of a note: its text, its first picture address and how many pictures.
 * @param {Note} note
 */
function summary(note) {
  const fragment = cleanNoteHtml(note.content);
  const pictures = [...fragment.querySelectorAll("a.zd-note-imglink, img")];
  const first = pictures[0];
  const address = first ? (first.getAttribute("href") ?? first.getAttribute("src") ?? "") : "";
  for (const link of fragment.querySelectorAll("a.zd-note-imglink")) link.remove();
  const text = (fragment.textContent ?? "").replace(/\s+/g, " ").trim();
  return { text: [...text].slice(0, 160).join(""), picture: address, pictures: pictures.length };
}

function drawList() {
  /** @type {HTMLElement} */ (parts.count).textContent = countText();
  const body = /** @type {HTMLElement} */ (parts.body);
  clear(body);
  if (notes.items.length === 0) {
    const topic = topicById(notes.filter);
    body.append(
      notes.search
        ? emptyBox("Ничего не найдено", "Попробуйте изменить запрос")
        : notes.filter === "0"
          ? emptyBox("Заметок без темы нет", "Все заметки уже разложены по темам")
          : topic
            ? emptyBox(`В теме «${topic.name}» заметок нет`, "Нажмите «＋ Новая», чтобы добавить сюда заметку")
            : emptyBox("Заметок пока нет", "Нажмите «＋ Новая», чтобы создать первую"),
    );
  }
  const list = el("ul", { class: "notes-list" });
  notes.items.forEach((note, index) => {
    const info = summary(note);
    const topic = topicById(note.topic_id);
    const thumb = el("span", { class: "note-thumb", text: "🗒" });
    if (info.picture) {
      const img = el("img", { alt: "", loading: "lazy", referrerpolicy: "no-referrer", decoding: "async" });
      img.addEventListener("error", () => img.replaceWith(el("span", { class: "note-thumb-icon", text: "🗒" })));
      img.src = pictureSource(info.picture);
      thumb.replaceChildren(img);
    }
    list.append(
      el(
        "li",
        { class: "note-item", dataset: { i: index }, tabindex: "0" },
        thumb,
        el(
          "div",
          { class: "note-main" },
          el("div", { class: "note-title", text: note.title || "Без названия" }),
          el("div", { class: "note-snippet", text: info.text || (info.pictures ? "" : "Пустая заметка") }),
          el(
            "div",
            { class: "note-meta" },
            el("span", { text: noteTime(note.updated_at) }),
            info.pictures > 1 ? el("span", { class: "note-pics", text: `🖼 ${info.pictures}` }) : null,
            topic || note.vault
              ? el("span", { class: "note-tag" + (note.vault ? " vault" : ""), text: `${note.vault ? "🔒 " : ""}${topic?.name ?? ""}` })
              : null,
          ),
        ),
        el("button", { type: "button", class: "icon-btn note-more", "aria-label": "Действия", title: "Действия", text: "⋯" }),
      ),
    );
  });
  body.append(list);
  const pager = /** @type {HTMLElement} */ (parts.pager);
  pager.hidden = notes.pages <= 1;
  clear(pager);
  if (notes.pages > 1) {
    pager.append(
      el("button", { type: "button", class: "btn btn-small", text: "←", disabled: notes.page <= 0, "aria-label": "Назад", on: { click: () => void gotoPage(notes.page - 1) } }),
      el("span", { class: "pager-text", text: `${notes.page + 1} / ${notes.pages}` }),
      el("button", { type: "button", class: "btn btn-small", text: "→", disabled: notes.page >= notes.pages - 1, "aria-label": "Вперёд", on: { click: () => void gotoPage(notes.page + 1) } }),
    );
  }
}

/** @param {number} page */
async function gotoPage(page) {
  notes.page = Math.max(0, Math.min(page, notes.pages - 1));
  await loadList();
}

/** @param {Note} note @param {number} x @param {number} y */
function noteMenu(note, x, y) {
  showMenu(
    [
      { label: "Открыть", action: () => void editNote(note) },
      { label: "Переместить в тему…", action: () => void moveNote(note) },
      "-",
      { label: "Удалить", action: () => void deleteNote(note), danger: true },
    ],
    x,
    y,
  );
}

/** @param {Note} note */
async function moveNote(note) {
  await loadTopics();
  const target = await chooseTopic("Переместить заметку", { none: true, current: String(note.topic_id) });
  if (target === null) return;
  const topic = topicById(target);
  if ((topic?.vault || note.vault) && !(await ensureUnlocked())) return;
  try {
    const response = await postJson("/api/notes/move", { id: note.id, topic_id: Number(target) });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось переместить заметку"), "error");
      return;
    }
    const answer = await response.json();
    note.topic_id = answer.topic_id;
    note.vault = Boolean(answer.vault);
    toast(topic ? `Заметка перемещена в тему «${topic.name}»` : "Тема снята — заметка без темы", "success");
  } catch {
    toast("Не удалось переместить заметку", "error");
    return;
  }
  await reloadAll();
}

/** @param {Note} note @returns {Promise<boolean>} */
export async function deleteNote(note) {
  if (!(await confirmDialog("Удалить заметку?", { okText: "Удалить", danger: true }))) return false;
  try {
    const response = await postJson("/api/notes/delete", { id: note.id });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось удалить"), "error");
      return false;
    }
  } catch {
    toast("Не удалось удалить", "error");
    return false;
  }
  toast("Заметка удалена", "success");
  await loadTopics();
  await showList();
  return true;
}

// --- Viewing ---------------------------------------------------------------------------------

/** Shows the list again (after a view or the editor). */
export async function showList() {
  /** @type {HTMLElement} */ (parts.listView).hidden = false;
  const other = /** @type {HTMLElement} */ (parts.other);
  other.hidden = true;
  clear(other);
  drawTree();
  await loadList();
}

/** @param {number} id @returns {Promise<Note | null>} */
async function fetchNote(id) {
  const cached = notes.items.find((n) => n.id === id);
  if (cached) return cached;
  const response = await request("/api/notes", { params: { id } });
  if (response.status === 403) {
    if (!(await ensureUnlocked())) return null;
    return fetchNote(id);
  }
  if (!response.ok) return null;
  const answer = await response.json();
  return answer.notes?.[0] ?? null;
}

/** The other view (note or editor) takes the panel; the list stays underneath, hidden. */
export function otherView() {
  /** @type {HTMLElement} */ (parts.listView).hidden = true;
  const other = /** @type {HTMLElement} */ (parts.other);
  clear(other);
  other.hidden = false;
  return other;
}

/** Turns the picture links of a cleaned fragment into pictures; a picture that fails turns back. @param {ParentNode} fragment */
export function showPictures(fragment) {
  for (const link of fragment.querySelectorAll("a.zd-note-imglink")) {
    const address = link.getAttribute("href") ?? "";
    const img = document.createElement("img");
    img.className = "zd-note-img";
    img.alt = (link.textContent ?? "").replace(/^🖼\s*/u, "");
    img.loading = "lazy";
    img.referrerPolicy = "no-referrer";
    const style = link.getAttribute("style");
    if (style) img.setAttribute("style", style);
    img.dataset.href = address;
    img.addEventListener("error", () => {
      if (img.isConnected) img.replaceWith(link);
    });
    link.replaceWith(img);
    img.src = pictureSource(address);
  }
}

/** Shows one note read-only. @param {number} id */
export async function viewNote(id) {
  let note;
  try {
    note = await fetchNote(id);
  } catch {
    note = null;
  }
  const box = otherView();
  if (!note) {
    box.append(
      el("div", { class: "notes-empty" }, el("h3", { text: "Заметка не найдена" }), el("button", { type: "button", class: "btn", text: "К списку", on: { click: () => void showList() } })),
    );
    return;
  }
  const current = note;
  const topic = topicById(note.topic_id);
  const content = el("div", { class: "note-content" });
  const fragment = cleanNoteHtml(note.content);
  showPictures(fragment);
  // Links of the note open in a new tab; the checklist boxes are only shown here.
  content.append(fragment);
  if (!(content.textContent ?? "").trim() && !content.querySelector("img, table, hr")) {
    content.replaceChildren(el("p", { class: "muted", text: "Пустая заметка" }));
  }
  box.append(
    el(
      "div",
      { class: "note-view-head" },
      el("button", { type: "button", class: "btn btn-ghost", text: "← Заметки", on: { click: () => void showList() } }),
      el("span", { class: "note-view-time", text: noteTime(note.updated_at) }),
      topic ? el("span", { class: "note-tag" + (topic.vault ? " vault" : ""), text: `${topic.vault ? "🔒 " : ""}${topic.name}` }) : null,
      el("span", { class: "spacer" }),
      el("button", { type: "button", class: "btn btn-small btn-danger-ghost", text: "Удалить", on: { click: () => void deleteNote(current) } }),
      el("button", { type: "button", class: "btn btn-small btn-primary", text: "Редактировать", on: { click: () => void editNote(current) } }),
    ),
    el("h2", { class: "note-view-title", text: note.title || "Без названия" }),
    content,
  );
  box.dataset.view = "note";
}

/** @param {Note} note */
async function editNote(note) {
  await openEditor(otherView(), note, topicById(note.topic_id));
}

async function newNote() {
  await loadTopics();
  let topicId = "0";
  if (notes.topics.length > 0) {
    const current = notes.filter === "all" ? "0" : notes.filter;
    const chosen = await chooseTopic("Новая заметка — выберите тему", { none: true, current });
    if (chosen === null) return;
    topicId = chosen;
  }
  const topic = topicById(topicId);
  if (topic?.vault && !(await ensureUnlocked())) return;
  await openEditor(otherView(), null, topic);
}

// --- Topic tree pane -------------------------------------------------------------------------

function drawTree() {
  const tree = /** @type {HTMLElement} */ (parts.tree);
  tree.hidden = !notes.treeOpen;
  if (!notes.treeOpen) return;
  clear(tree);
  /** @param {string} filter @param {string} label @param {number} count @param {number} depth @param {Topic} [topic] */
  const row = (filter, label, count, depth, topic) =>
    el(
      "li",
      { class: "topic-row" + (notes.filter === filter ? " active" : "") + (topic?.vault ? " vault" : ""), dataset: { filter }, style: { paddingLeft: `${0.6 + depth * 1.1}rem` } },
      el("span", { class: "topic-name", text: label }),
      el("span", { class: "topic-count", text: String(count) }),
      topic ? el("button", { type: "button", class: "icon-btn topic-more", "aria-label": "Меню темы", title: "Меню темы", text: "⋯" }) : null,
    );
  const total = Object.values(notes.counts).reduce((a, b) => a + b, 0);
  tree.append(
    el(
      "div",
      { class: "topic-head" },
      el("b", { text: "Темы" }),
      el("span", { class: "spacer" }),
      notes.passwordExists && notes.unlocked
        ? el("button", { type: "button", class: "btn btn-small", text: "🔒 Заблокировать", on: { click: async () => { await lockVault(); await reloadAll(); } } })
        : null,
      el("button", { type: "button", class: "btn btn-small", text: "Пароль…", title: "Сменить пароль зашифрованных тем", on: { click: () => void changeVaultPassword() } }),
      el("button", { type: "button", class: "btn btn-small", text: "＋ Тема", on: { click: () => void createTopic(0) } }),
    ),
    el(
      "ul",
      { class: "topic-list" },
      row("all", "Все заметки", total, 0),
      row("0", "Без темы", notes.untagged, 0),
      topicTree().map((entry) => row(String(entry.topic.id), topicLabel(entry.topic), entry.total, entry.depth, entry.topic)),
    ),
  );
}

// --- Panel -----------------------------------------------------------------------------------

function build() {
  const panel = byId("preview-panel");
  parts.count = el("span", { class: "notes-count" });
  parts.searchInput = el("input", { class: "field", type: "search", placeholder: "Поиск по заметкам", "aria-label": "Поиск по заметкам", spellcheck: "false" });
  parts.searchRow = el("div", { class: "notes-search", hidden: true }, parts.searchInput);
  parts.tree = el("div", { class: "topic-tree", hidden: true });
  parts.body = el("div", { class: "notes-body" });
  parts.pager = el("div", { class: "notes-pager", hidden: true });
  const header = el(
    "div",
    { class: "notes-head" },
    el("div", { class: "notes-head-title" }, el("h2", { text: "Заметки" }), parts.count),
    el("span", { class: "spacer" }),
    el("button", { type: "button", class: "icon-btn", "aria-label": "Поиск", title: "Поиск", text: "🔍", on: { click: toggleSearch } }),
    el("button", { type: "button", class: "btn btn-small btn-primary", text: "＋ Новая", on: { click: () => void newNote() } }),
    el("button", { type: "button", class: "btn btn-small notes-topics-btn", text: "Темы", on: { click: () => void toggleTree() } }),
    el("button", { type: "button", class: "icon-btn", "aria-label": "Закрыть", title: "Закрыть заметки", on: { click: () => void closeNotes() } }, el("span", { class: "i i-close" })),
  );
  parts.listView = el("div", { class: "notes-list-view" }, header, parts.searchRow, parts.tree, parts.body, parts.pager);
  parts.other = el("div", { class: "notes-other", hidden: true });
  root = el("div", { class: "notes-panel", id: "notes-panel", hidden: true }, parts.listView, parts.other);
  panel.append(root);

  parts.searchInput.addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => void runSearch(), 350);
  });
  parts.searchInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      clearTimeout(searchTimer);
      void runSearch();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      toggleSearch();
    }
  });
  parts.body.addEventListener("click", (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    const item = target.closest(".note-item");
    if (!(item instanceof HTMLElement)) return;
    const note = notes.items[Number(item.dataset.i)];
    if (!note) return;
    if (target.closest(".note-more")) {
      const box = target.getBoundingClientRect();
      noteMenu(note, box.left, box.bottom);
    } else void viewNote(note.id);
  });
  parts.body.addEventListener("contextmenu", (event) => {
    const item = /** @type {HTMLElement} */ (event.target).closest(".note-item");
    if (!(item instanceof HTMLElement)) return;
    const note = notes.items[Number(item.dataset.i)];
    if (!note) return;
    event.preventDefault();
    noteMenu(note, event.clientX, event.clientY);
  });
  parts.body.addEventListener("keydown", (event) => {
    const item = /** @type {HTMLElement} */ (event.target).closest(".note-item");
    if (event.key === "Enter" && item instanceof HTMLElement) void viewNote(notes.items[Number(item.dataset.i)]?.id ?? 0);
  });
  parts.tree.addEventListener("click", (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    const row = target.closest(".topic-row");
    if (!(row instanceof HTMLElement)) return;
    const topic = topicById(row.dataset.filter ?? "");
    if (target.closest(".topic-more") && topic) {
      const box = target.getBoundingClientRect();
      topicMenu(topic, box.left, box.bottom);
      return;
    }
    void setFilter(row.dataset.filter ?? "all").then(drawTree);
  });
  parts.tree.addEventListener("contextmenu", (event) => {
    const row = /** @type {HTMLElement} */ (event.target).closest(".topic-row");
    const topic = row instanceof HTMLElement ? topicById(row.dataset.filter ?? "") : undefined;
    if (!topic) return;
    event.preventDefault();
    topicMenu(topic, event.clientX, event.clientY);
  });
  document.addEventListener(
    "keydown",
    (event) => {
      if (!notes.open || event.key !== "Escape" || modalOpen()) return;
      const other = /** @type {HTMLElement} */ (parts.other);
      if (other.hidden) return;
      event.preventDefault();
      event.stopPropagation();
      if (editorOpen()) void leaveEditor().then((left) => left && void showList());
      else void showList();
    },
    true,
  );
}

function toggleSearch() {
  notes.searchOpen = !notes.searchOpen;
  const row = /** @type {HTMLElement} */ (parts.searchRow);
  row.hidden = !notes.searchOpen;
  if (notes.searchOpen) /** @type {HTMLInputElement} */ (parts.searchInput).focus();
  else {
    clearTimeout(searchTimer);
    /** @type {HTMLInputElement} */ (parts.searchInput).value = "";
    if (notes.search) {
      notes.search = "";
      notes.page = 0;
      void loadList();
    }
  }
}

async function runSearch() {
  notes.search = /** @type {HTMLInputElement} */ (parts.searchInput).value.trim();
  notes.page = 0;
  await loadList();
}

async function toggleTree() {
  notes.treeOpen = !notes.treeOpen;
  if (notes.treeOpen) await loadTopics();
  drawTree();
}

/** Opens the notes panel in place of the preview. */
export async function openNotes() {
  try {
    await loadSanitizer();
  } catch (error) {
    toast(/** @type {Error} */ (error).message, "error");
    return;
  }
  if (!root) build();
  const panel = byId("preview-panel");
  for (const media of panel.querySelectorAll("video, audio")) /** @type {HTMLMediaElement} */ (media).pause();
  if (!settings.previewPanel()) {
    storeFlag("previewPanel", true);
    document.documentElement.classList.remove("no-preview");
  }
  if (notes.open && editorOpen() && !(await leaveEditor())) return;
  notes.open = true;
  document.documentElement.classList.add("notes-open");
  byId("preview-body").hidden = true;
  /** @type {HTMLElement} */ (root).hidden = false;
  notes.search = "";
  notes.page = 0;
  notes.filter = "all";
  notes.searchOpen = true;
  toggleSearch();
  await loadTopics();
  await showList();
}

/** Closes the panel (saving an open editor first) and returns to the preview. */
export async function closeNotes() {
  if (editorOpen() && !(await leaveEditor())) return;
  notes.open = false;
  document.documentElement.classList.remove("notes-open");
  if (root) root.hidden = true;
  clear(/** @type {HTMLElement} */ (parts.other));
  byId("preview-body").hidden = false;
}

// The code editor: CodeMirror 5 in a window, the mode chosen by the extension, the settings side
// panel (kept under "editorSettings"), saving with the button or Ctrl+S / Cmd+S, and the
// optional silent autosave.

import { errorText, fileRequest } from "./api.js";
import { toast } from "./dialogs.js";
import { el } from "./dom.js";
import { formatSize } from "./format.js";
import { editorLibrary } from "./preview/libs.js";
import { extensionOf, store } from "./settings.js";
import { state } from "./state.js";

/** @typedef {import("./state.js").FileInfo} FileInfo */
/** @typedef {{fontSize: number, tabSize: number, theme: "dark" | "light", lineNumbers: boolean, lineWrapping: boolean, autosave: number}} EditorSettings */

const fontSizes = [12, 13, 14, 15, 16, 18];
const tabSizes = [2, 4, 8];
const autosaveChoices = [0, 15, 30, 60];
/** @type {EditorSettings} */
const defaults = { fontSize: 13, tabSize: 4, theme: "dark", lineNumbers: true, lineWrapping: false, autosave: 0 };

/** The stored settings, every field checked against what it may be. @returns {EditorSettings} */
export function editorSettings() {
  let stored = {};
  try {
    stored = JSON.parse(localStorage.getItem("editorSettings") ?? "{}") ?? {};
  } catch {
    stored = {};
  }
  const s = /** @type {any} */ (stored);
  return {
    fontSize: fontSizes.includes(s.fontSize) ? s.fontSize : defaults.fontSize,
    tabSize: tabSizes.includes(s.tabSize) ? s.tabSize : defaults.tabSize,
    theme: s.theme === "light" ? "light" : "dark",
    lineNumbers: typeof s.lineNumbers === "boolean" ? s.lineNumbers : defaults.lineNumbers,
    lineWrapping: typeof s.lineWrapping === "boolean" ? s.lineWrapping : defaults.lineWrapping,
    autosave: autosaveChoices.includes(s.autosave) ? s.autosave : defaults.autosave,
  };
}

/** @type {Record<string, [string, any]>} extension → shown name and CodeMirror mode */
const modes = {};
/** @param {string[]} exts @param {string} label @param {any} mode */
function modeFor(exts, label, mode) {
  for (const ext of exts) modes[ext] = [label, mode];
}
modeFor(["js", "mjs", "cjs", "jsx"], "JavaScript", "javascript");
modeFor(["json"], "JavaScript", { name: "javascript", json: true });
modeFor(["ts", "tsx"], "JavaScript", { name: "javascript", typescript: true });
modeFor(["html", "htm"], "HTML", "htmlmixed");
modeFor(["xml", "svg"], "XML", "xml");
modeFor(["css"], "CSS", "css");
modeFor(["scss"], "CSS", "text/x-scss");
modeFor(["less"], "CSS", "text/x-less");
modeFor(["go"], "Go", "go");
modeFor(["md", "markdown"], "Markdown", "markdown");
modeFor(["py", "python"], "Python", "python");
modeFor(["php", "phtml"], "PHP", "application/x-httpd-php");
modeFor(["sql"], "SQL", "text/x-sql");
modeFor(["sh", "bash", "zsh", "bat", "cmd"], "Shell", "shell");
modeFor(["c", "h"], "C", "text/x-csrc");
modeFor(["cpp", "cc", "cxx", "hh"], "C++", "text/x-c++src");
modeFor(["java"], "Java", "text/x-java");
modeFor(["cs"], "C#", "text/x-csharp");

/** The shown name and the CodeMirror mode of a file name. @param {string} name */
export function editorMode(name) {
  return modes[extensionOf(name)] ?? ["Текст", null];
}

/** @type {(() => void) | null} */
let closeOpen = null;

/** True while the editor is open. */
export function editorOpen() {
  return closeOpen !== null;
}

/**
 * @typedef {object} EditorOptions
 * @property {string} url the preview address, read whole
 * @property {() => Promise<unknown>} reload lists the folder again after a save
 */

/**
 * Opens a file of the folder shown in the editor, with the cursor at the end.
 * @param {FileInfo} entry
 * @param {EditorOptions} options
 */
export async function openEditor(entry, options) {
  // The library loads (the first time) while the file is fetched.
  const library = editorLibrary();
  const dir = state.currentDir;
  let text;
  try {
    const response = await fetch(options.url);
    if (!response.ok) {
      toast(await errorText(response, "Не удалось открыть файл"), "error");
      return;
    }
    text = await response.text();
  } catch {
    toast("Ошибка соединения с сервером", "error");
    return;
  }
  const CodeMirror = await library;
  if (!CodeMirror) {
    toast("Редактор не загрузился", "error");
    return;
  }
  closeOpen?.();

  const [modeName, mode] = editorMode(entry.name);
  let config = editorSettings();
  let size = entry.size;
  let savedText = text;

  const sizeLabel = el("span", { class: "ed-size", text: formatSize(size) });
  const cursorLabel = el("span", { class: "ed-cursor", text: "Стр: 1 : Стл: 1" });
  const host = el("div", { class: "ed-host" });
  const settingsPanel = el("aside", { class: "ed-settings", hidden: true });
  const saveButton = el("button", { type: "button", class: "btn btn-primary btn-small", text: "Сохранить", on: { click: () => void save(false) } });
  const box = el(
    "div",
    { class: "editor-box", role: "dialog", "aria-modal": "true", "aria-label": entry.name },
    el(
      "header",
      { class: "ed-head" },
      el("h2", { class: "ed-title", title: entry.name, text: entry.name }),
      el("span", { class: "ed-mode badge", text: modeName }),
      el("span", { class: "spacer" }),
      saveButton,
      el("button", { type: "button", class: "btn btn-small", text: "Настройки", "aria-expanded": "false", on: { click: (/** @type {Event} */ e) => toggleSettings(/** @type {HTMLElement} */ (e.currentTarget)) } }),
      el("button", { type: "button", class: "btn btn-small", text: "Закрыть", on: { click: () => close() } }),
    ),
    el("div", { class: "ed-body" }, host, settingsPanel),
    el("footer", { class: "ed-status" }, el("span", { text: modeName }), el("span", { text: "UTF-8" }), cursorLabel, el("span", { class: "spacer" }), sizeLabel),
  );
  const overlay = el("div", { class: "modal-overlay editor-window" }, box);
  overlay.addEventListener("keydown", (event) => event.stopPropagation());
  document.body.append(overlay);

  const cm = CodeMirror(host, {
    value: text,
    mode,
    indentUnit: config.tabSize,
    tabSize: config.tabSize,
    indentWithTabs: false,
    lineNumbers: config.lineNumbers,
    lineWrapping: config.lineWrapping,
    theme: config.theme === "dark" ? "zd-dark" : "default",
    matchBrackets: true,
    matchTags: { bothTags: true },
    extraKeys: {
      Tab: (/** @type {any} */ editor) => {
        if (editor.somethingSelected()) editor.execCommand("indentMore");
        else editor.replaceSelection("\t");
      },
      "Ctrl-S": () => void save(false),
      "Cmd-S": () => void save(false),
      Esc: () => close(),
    },
  });
  overlay.dataset.ready = "1";
  /** @type {any} */ (overlay).zdEditor = cm;

  function applySettings() {
    cm.setOption("indentUnit", config.tabSize);
    cm.setOption("tabSize", config.tabSize);
    cm.setOption("lineNumbers", config.lineNumbers);
    cm.setOption("lineWrapping", config.lineWrapping);
    cm.setOption("theme", config.theme === "dark" ? "zd-dark" : "default");
    box.dataset.theme = config.theme;
    box.style.setProperty("--ed-font-size", `${config.fontSize}px`);
    cm.refresh();
    scheduleAutosave();
  }

  function showCursor() {
    const at = cm.getCursor();
    cursorLabel.textContent = `Стр: ${at.line + 1} : Стл: ${at.ch + 1}`;
  }
  cm.on("cursorActivity", showCursor);

  /** @type {ReturnType<typeof setInterval> | null} */
  let autosaveTimer = null;
  function scheduleAutosave() {
    if (autosaveTimer) clearInterval(autosaveTimer);
    autosaveTimer = config.autosave > 0 ? setInterval(() => void save(true), config.autosave * 1000) : null;
  }

  let saving = false;
  /** @param {boolean} silent autosave: no toast, errors not shown, nothing sent when unchanged */
  async function save(silent) {
    if (state.agentView) {
      if (!silent) toast("Редактор недоступен для удалённого каталога", "warning");
      return;
    }
    const body = cm.getValue();
    if ((silent && body === savedText) || saving) return;
    saving = true;
    try {
      const response = await fileRequest("/api/files/save", { method: "POST", params: { name: entry.name, sub_dir: dir }, body, headers: { "Content-Type": "text/plain; charset=utf-8" } });
      if (!response.ok) {
        if (!silent) toast(await errorText(response, "Ошибка сохранения"), "error");
        return;
      }
      savedText = body;
      size = new Blob([body]).size;
      sizeLabel.textContent = formatSize(size);
      if (!silent) toast("Сохранено", "success");
      if (dir === state.currentDir) void options.reload();
    } catch {
      if (!silent) toast("Ошибка соединения с сервером", "error");
    } finally {
      saving = false;
    }
  }

  /** @param {HTMLElement} button */
  function toggleSettings(button) {
    settingsPanel.hidden = !settingsPanel.hidden;
    button.setAttribute("aria-expanded", String(!settingsPanel.hidden));
    cm.refresh();
  }

  /**
   * @template {keyof EditorSettings} K
   * @param {K} key @param {EditorSettings[K]} value
   */
  function change(key, value) {
    config = { ...config, [key]: value };
    store("editorSettings", JSON.stringify(config));
    applySettings();
  }

  /** @param {string} label @param {(string | number)[]} values @param {(v: any) => string} show @param {keyof EditorSettings} key */
  const select = (label, values, show, key) => {
    const field = el("select", { class: "field", "data-setting": key }, values.map((v) => el("option", { value: String(v), text: show(v) })));
    field.value = String(config[key]);
    field.addEventListener("change", () => change(key, /** @type {any} */ (typeof config[key] === "number" ? Number(field.value) : field.value)));
    return el("label", { class: "col-field" }, el("span", { text: label }), field);
  };
  /** @param {string} label @param {"lineNumbers" | "lineWrapping"} key */
  const check = (label, key) => {
    const box = el("input", { type: "checkbox", "data-setting": key });
    box.checked = config[key];
    box.addEventListener("change", () => change(key, box.checked));
    return el("label", { class: "check" }, box, el("span", { text: label }));
  };
  settingsPanel.append(
    el("h3", { text: "Настройки редактора" }),
    select("Размер шрифта", fontSizes, (v) => `${v} px`, "fontSize"),
    select("Ширина табуляции", tabSizes, String, "tabSize"),
    select("Тема", ["dark", "light"], (v) => (v === "dark" ? "Тёмная" : "Светлая"), "theme"),
    check("Номера строк", "lineNumbers"),
    check("Перенос строк", "lineWrapping"),
    select("Автосохранение", autosaveChoices, (v) => (v ? `${v} сек` : "Выкл"), "autosave"),
  );

  function close() {
    if (!overlay.isConnected) return;
    if (autosaveTimer) clearInterval(autosaveTimer);
    overlay.remove();
    closeOpen = null;
  }
  closeOpen = close;

  applySettings();
  cm.focus();
  cm.setCursor(cm.lineCount(), 0);
  cm.execCommand("goDocEnd");
  showCursor();
}

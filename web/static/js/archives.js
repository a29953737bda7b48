// Archives: the listing of a ZIP, 7z or RAR file with its password questions, the unpack dialog
// and the pack dialog.
//
// Passwords are kept per archive name for the life of the page. Browsers refuse header values
// outside ASCII, so such a password travels as "=?utf-8?" and its percent-encoded UTF-8 bytes,
// which the server decodes; every other password goes as typed (one that happens to begin with
// the marker is marked too, so that it is not mistaken for an encoded one).

import { errorText, fileRequest } from "./api.js";
import { confirmDialog, modal, toast } from "./dialogs.js";
import { el } from "./dom.js";
import { formatSize } from "./format.js";
import { pickFolder } from "./folder_picker.js";
import { openForm } from "./forms.js";
import { loadFiles, mayWrite } from "./panel.js";
import { isVirtualName, state } from "./state.js";
import { statusDone, statusStart } from "./status.js";

/** @typedef {import("./state.js").FileInfo} FileInfo */
/** @typedef {{name: string, size: number, packed?: number, is_dir: boolean, mod_time?: string}} ArchiveEntry */

const marker = "=?utf-8?";

/** Archive name → password, for listing and unpacking. */
export const passwordCache = new Map();

/** The password as it travels in the header and the JSON bodies. @param {string} password */
export function encodePassword(password) {
  // eslint-disable-next-line no-control-regex
  if (/^[\x00-\x7f]*$/.test(password) && !password.startsWith(marker)) return password;
  let encoded = "";
  for (const byte of new TextEncoder().encode(password)) encoded += `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  return marker + encoded;
}

/** "zip", "7z", "rar" or "" by the extension. @param {string} name */
export function archiveKind(name) {
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
  return ext === "zip" || ext === "7z" || ext === "rar" ? ext : "";
}

const readOnly = () => state.shareRootDir !== null && !state.shareCanWrite;

/** @param {string} name @param {boolean} wrong */
function askPassword(name, wrong) {
  return modal({
    title: "Пароль архива",
    text: `${wrong ? "Неверный пароль. " : ""}Архив «${name}» защищён паролем. Введите пароль:`,
    okText: "Открыть",
    input: { type: "password" },
  });
}

/**
 * Lists an archive, asking for its password when the server says one is needed or wrong.
 * Resolves with the listing or with the text to show instead.
 * @param {string} name @param {string} dir
 * @returns {Promise<{listing: any} | {error: string}>}
 */
export async function fetchListing(name, dir) {
  for (let round = 0; ; round++) {
    const password = passwordCache.get(name);
    let response;
    try {
      response = await fileRequest("/api/archive/list", {
        params: { name, sub_dir: dir },
        headers: password ? { "X-Archive-Password": encodePassword(password) } : {},
      });
    } catch {
      return { error: "Ошибка сети" };
    }
    if (!response.ok) return { error: await errorText(response, "Не удалось прочитать архив") };
    const listing = await response.json();
    if (!listing.need_password && !listing.wrong_password) return { listing };
    if (round >= 3) return { error: "Неверный пароль" };
    const typed = await askPassword(name, Boolean(listing.wrong_password));
    if (!typed) return { error: "Для просмотра архива нужен пароль" };
    passwordCache.set(name, typed);
  }
}

/**
 * Draws an archive's listing into a box: the head line, the entries, the unpack button.
 * @param {HTMLElement} box @param {FileInfo} entry
 */
export async function showArchive(box, entry) {
  const dir = state.currentDir;
  box.replaceChildren(el("div", { class: "archive-note", text: "Чтение архива..." }));
  const got = await fetchListing(entry.name, dir);
  if ("error" in got) {
    box.replaceChildren(el("div", { class: "archive-note archive-error", text: got.error }));
    return;
  }
  const listing = got.listing;
  /** @type {ArchiveEntry[]} */
  const entries = listing.entries ?? [];
  const collator = new Intl.Collator("ru");
  entries.sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : collator.compare(a.name, b.name)));
  const folders = entries.filter((e) => e.is_dir).length;
  const files = entries.length - folders;
  const total = entries.reduce((sum, e) => sum + (e.is_dir ? 0 : e.size), 0);
  const head = el(
    "div",
    { class: "archive-head" },
    el("span", { class: "archive-format", text: String(listing.format).toUpperCase() }),
    // The glyph stays in the text; the stylesheet draws it as an icon, since not every system has
    // a font with it.
    listing.encrypted ? el("span", { class: "archive-lock" }, el("span", { class: "lock-glyph", text: "🔒" }), " зашифрован") : null,
    el("span", { class: "archive-counts", text: `${files} файл(ов) · ${folders} папок · ${formatSize(total)}` }),
    listing.truncated ? el("span", { class: "archive-truncated", text: "· список усечён" }) : null,
  );
  const list = el("div", { class: "archive-list", role: "list" });
  if (entries.length === 0) list.append(el("div", { class: "archive-note", text: "Архив пуст." }));
  const fragment = document.createDocumentFragment();
  for (const item of entries) {
    const name = item.is_dir && !item.name.endsWith("/") ? `${item.name}/` : item.name;
    fragment.append(
      el(
        "div",
        { class: `archive-row${item.is_dir ? " dir" : ""}`, role: "listitem" },
        el("span", { class: "archive-name", text: name, title: name }),
        el("span", { class: "archive-size", text: item.is_dir ? "" : formatSize(item.size) }),
      ),
    );
  }
  list.append(fragment);
  const canUnpack = listing.format !== "rar" && !readOnly();
  box.replaceChildren(head, list);
  if (canUnpack) {
    const unpack = el("button", { type: "button", class: "btn btn-small", text: "Распаковать…", on: { click: () => void unpackDialog(entry) } });
    head.after(el("div", { class: "archive-actions" }, unpack));
  }
}

/** Opens an archive's listing in a window of its own. @param {FileInfo} entry */
export function openArchiveWindow(entry) {
  const body = el("div", { class: "archive-view" });
  const close = () => {
    overlay.remove();
    document.removeEventListener("keydown", onKey, true);
  };
  /** @param {KeyboardEvent} event */
  const onKey = (event) => {
    if (event.key === "Escape" && !document.querySelector(".generic-modal, .form-modal")) {
      event.stopPropagation();
      close();
    }
  };
  const overlay = el(
    "div",
    { class: "modal-overlay archive-window" },
    el(
      "div",
      { class: "modal-box archive-box", role: "dialog", "aria-label": entry.name },
      el(
        "div",
        { class: "archive-title" },
        el("h2", { class: "modal-title", text: entry.name }),
        el("button", { type: "button", class: "icon-btn", "aria-label": "Закрыть", title: "Закрыть (Esc)", on: { click: close } }, el("span", { class: "i i-close" })),
      ),
      body,
    ),
  );
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(overlay);
  void showArchive(body, entry);
}

// --- Unpacking -------------------------------------------------------------------------------

/** @param {string} label @param {boolean} checked */
function checkbox(label, checked) {
  const input = el("input", { type: "checkbox" });
  input.checked = checked;
  const text = el("span", { text: label });
  return { input, text, row: el("label", { class: "check" }, input, " ", text) };
}

/** The unpack dialog of an archive in the folder shown. @param {FileInfo} entry */
export async function unpackDialog(entry) {
  if (!mayWrite()) return;
  if (state.agentView) return toast("Распаковка архивов недоступна для удалённого каталога", "warning");
  const kind = archiveKind(entry.name);
  if (kind !== "zip" && kind !== "7z") return toast("Распаковка поддерживается только для ZIP и 7z", "warning");
  const dot = entry.name.lastIndexOf(".");
  const base = dot > 0 ? entry.name.slice(0, dot) : entry.name;
  let dest = state.currentDir;
  const destField = el("input", { class: "field", readonly: true, "aria-label": "Папка назначения" });
  const sub = checkbox(`Создать подпапку «${base}»`, true);
  const overwrite = checkbox("Перезаписывать существующие файлы", false);
  const password = el("input", { class: "field", type: "password", autocomplete: "off", "aria-label": "Пароль", placeholder: "Пароль (если есть)" });
  password.value = passwordCache.get(entry.name) ?? "";
  const shown = () => {
    destField.value = `/${[dest, sub.input.checked ? base : ""].filter(Boolean).join("/")}`;
  };
  sub.input.addEventListener("change", shown);
  shown();
  const browse = el("button", {
    type: "button",
    class: "btn btn-small",
    text: "Обзор…",
    on: {
      click: async () => {
        const chosen = await pickFolder(dest);
        if (chosen !== null) dest = chosen;
        reopen();
      },
    },
  });
  const body = [
    el("label", { class: "field-label", text: "Куда распаковать" }),
    el("div", { class: "field-row" }, destField, browse),
    sub.row,
    overwrite.row,
    el("label", { class: "field-label", text: "Пароль" }),
    password,
  ];
  // The picker takes the window's place for a moment; the same fields come back after it.
  const reopen = () => {
    shown();
    form = openForm({ title: "Распаковать архив", className: "unpack-box", body, okText: "Распаковать", onOk: submit });
  };
  const submit = () => {
    form.close();
    if (password.value) passwordCache.set(entry.name, password.value);
    void runUnpack(entry.name, state.currentDir, {
      dest,
      subfolder: sub.input.checked ? base : "",
      overwrite: overwrite.input.checked,
      password: password.value,
    });
  };
  let form = openForm({ title: "Распаковать архив", className: "unpack-box", body, okText: "Распаковать", onOk: submit });
}

/**
 * Posts the extraction, asking again for the password when the server says so (three requests
 * at most), and reports the outcome.
 * @param {string} name @param {string} dir
 * @param {{dest: string, subfolder: string, overwrite: boolean, password: string}} options
 */
async function runUnpack(name, dir, options) {
  let password = options.password;
  for (let attempt = 1; ; attempt++) {
    statusStart("Распаковка...");
    let response;
    try {
      response = await fileRequest("/api/archive/extract", {
        method: "POST",
        params: { sub_dir: dir },
        json: { name, sub_dir: dir, dest: options.dest, subfolder: options.subfolder, overwrite: options.overwrite, password: encodePassword(password) },
      });
    } catch {
      statusDone();
      toast("Ошибка сети", "error");
      return;
    }
    statusDone();
    if (response.ok) {
      const body = await response.json().catch(() => ({}));
      const size = formatSize(Number(body.extracted) || 0);
      if (body.skipped > 0) {
        toast(`Распаковано: ${body.files} (${size}), пропущено: ${body.skipped} — файлы уже существуют`, "warning");
      } else {
        toast(`Распаковано: ${body.files} файл(ов), ${size}`, "success");
      }
      await loadFiles();
      return;
    }
    const flag = response.headers.get("X-Archive-Password");
    if (!flag) {
      toast(await archiveErrorText(response), response.status === 429 ? "warning" : "error");
      await loadFiles();
      return;
    }
    if (attempt >= 3) {
      toast("Неверный пароль", "error");
      return;
    }
    const typed = await askPassword(name, flag === "wrong");
    if (!typed) return;
    password = typed;
    passwordCache.set(name, typed);
  }
}

/** The text of a refused archive request; the busy answer is explained. @param {Response} response */
async function archiveErrorText(response) {
  const text = await errorText(response, "");
  if (response.status === 429) {
    return `${text || "Сервер занят другими архивами"}. Одновременно выполняются не более трёх операций с архивами — повторите чуть позже.`;
  }
  return text || "Ошибка сервера";
}

// --- Packing -----------------------------------------------------------------------------------

/** @param {number} n */
const two = (n) => String(n).padStart(2, "0");

/** The name offered for a new archive of these targets. @param {string[]} targets */
export function defaultArchiveName(targets) {
  if (targets.length === 1) {
    const name = targets[0];
    const dot = name.lastIndexOf(".");
    return `${dot > 0 ? name.slice(0, dot) : name}.zip`;
  }
  const folder = state.currentDir.split("/").pop() || "archive";
  const now = new Date();
  return `${folder}_${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}_${two(now.getHours())}${two(now.getMinutes())}.zip`;
}

/** The pack dialog for the given names, or the selection. @param {string[]} [names] */
export function packDialog(names) {
  if (!mayWrite()) return;
  if (state.agentView) return toast("Архивация недоступна для удалённого каталога", "warning");
  const targets = (names ?? [...state.selectedFiles]).filter((n) => !isVirtualName(n));
  if (targets.length === 0) return toast("Выберите файлы для архивации", "warning");
  const nameField = el("input", { class: "field", value: defaultArchiveName(targets), "aria-label": "Имя архива", spellcheck: "false" });
  const encrypt = checkbox("Зашифровать паролем", false);
  const method = /** @type {HTMLSelectElement} */ (el("select", { class: "field", "aria-label": "Метод шифрования" }));
  for (const [value, label] of [["aes256", "AES-256 (рекомендуется)"], ["aes128", "AES-128"], ["zipcrypto", "ZipCrypto (совместимость, слабый)"]]) {
    method.append(new Option(label, value));
  }
  const password = el("input", { class: "field", type: "password", autocomplete: "new-password", "aria-label": "Пароль архива", placeholder: "Пароль" });
  const secret = el("div", { class: "pack-secret", hidden: true }, el("label", { class: "field-label", text: "Метод" }), method, el("label", { class: "field-label", text: "Пароль" }), password);
  encrypt.input.addEventListener("change", () => (secret.hidden = !encrypt.input.checked));
  const remove = checkbox("Удалить исходные файлы после архивации", false);
  const form = openForm({
    title: "Создать ZIP-архив",
    className: "pack-box",
    body: [
      el("p", { class: "modal-text", text: `Выбрано: ${targets.length}` }),
      el("label", { class: "field-label", text: "Имя архива" }),
      nameField,
      encrypt.row,
      secret,
      remove.row,
    ],
    okText: "Создать",
    onOk: async () => {
      const name = nameField.value.trim();
      if (!name) return toast("Укажите имя архива", "warning");
      if (encrypt.input.checked && !password.value) return toast("Введите пароль или отключите шифрование", "warning");
      const deleting = remove.input.checked;
      if (deleting) {
        const sure = await confirmDialog(`Создать архив и удалить исходные файлы (${targets.length} шт.)? Это действие нельзя отменить.`, {
          okText: "Создать и удалить",
          danger: true,
        });
        if (!sure) return;
      }
      form.close();
      void runPack({
        name,
        targets,
        password: encrypt.input.checked ? password.value : "",
        method: method.value,
        deleteSources: deleting,
      });
    },
  });
}

/** @param {{name: string, targets: string[], password: string, method: string, deleteSources: boolean}} job */
async function runPack(job) {
  const dir = state.currentDir;
  for (let overwrite = false; ; overwrite = true) {
    statusStart("Архивация...");
    let response;
    try {
      response = await fileRequest("/api/archive/create", {
        method: "POST",
        params: { sub_dir: dir },
        json: {
          name: job.name,
          sub_dir: dir,
          dest: dir,
          targets: job.targets,
          password: job.password ? encodePassword(job.password) : undefined,
          method: job.method,
          delete_sources: job.deleteSources,
          overwrite,
        },
      });
    } catch {
      statusDone();
      toast("Ошибка сети", "error");
      return;
    }
    statusDone();
    if (response.status === 409 && !overwrite) {
      if (await confirmDialog("Файл с таким именем уже существует. Перезаписать?", { okText: "Перезаписать", danger: true })) continue;
      return;
    }
    if (response.ok) {
      const body = await response.json().catch(() => ({}));
      let text = `Архив создан: ${body.files} файл(ов), ${formatSize(Number(body.size) || 0)}`;
      if (body.deleted) text += ", исходные удалены";
      else if (Array.isArray(body.preserved) && body.preserved.length) text += `, исходные удалены (пропущено/сохранено: ${body.preserved.length})`;
      toast(text, "success");
    } else {
      toast(await archiveErrorText(response), response.status === 429 ? "warning" : "error");
    }
    await loadFiles();
    return;
  }
}

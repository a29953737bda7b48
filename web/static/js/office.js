// The office entry: the catalog of office documents from the connected folders, the folders
// that may be connected, and the links that open a document in the external office site.

import { errorText, request } from "./api.js";
import { message, toast } from "./dialogs.js";
import { el } from "./dom.js";
import { formatDate, formatSize } from "./format.js";
import { later } from "./later.js";
import { panelHooks } from "./panel.js";
import { previewHooks } from "./preview/preview.js";
import { extensionOf, settings } from "./settings.js";
import { state } from "./state.js";

export const officeExtensions = ["docx", "doc", "odt", "rtf", "txt", "fodt", "xlsx", "xls", "ods", "csv", "fods", "pptx", "ppt", "odp", "fodp"];

const disabledText = "Интеграция с офисом отключена";

/** The office site's address without a trailing "/". */
function officeBase() {
  return settings.officeBase().replace(/\/+$/, "");
}

/**
 * The address that opens a document in the office site; "dir" and "owner" are left out when empty.
 * @param {string} name
 * @param {string} dir
 * @param {string} owner
 */
export function officeLink(name, dir, owner) {
  const query = new URLSearchParams({ open: name });
  if (dir) query.set("dir", dir);
  if (owner) query.set("owner", owner);
  return `${officeBase()}?${query}`;
}

/** @param {string} name @param {string} dir @param {string} owner */
function openDocument(name, dir, owner) {
  if (!settings.officeIntegration()) return toast(disabledText, "warning");
  window.open(officeLink(name, dir, owner), "_blank", "noopener");
}

/** Opens a file of the folder shown in the office site. @param {{name: string}} entry */
function openInOffice(entry) {
  openDocument(entry.name, state.currentDir, state.adminViewUser ?? state.currentUser?.username ?? "");
}

/**
 * @typedef {{name: string, owner: string, dir: string, size: number, mod_time: string}} OfficeDoc
 * @typedef {{owner: string, path: string, label: string, source: string, connected: boolean, builtin: boolean}} OfficeCatalog
 */

/** Opens the office window. */
export function openOfficeWindow() {
  if (!settings.officeIntegration()) return toast(disabledText, "warning");
  document.getElementById("office-window")?.remove();
  const docsBox = el("div", { class: "office-docs", id: "office-docs" });
  const dirsBox = el("div", { class: "office-dirs", id: "office-dirs", hidden: true });
  const close = () => overlay.remove();
  const overlay = el(
    "div",
    { class: "modal-overlay", id: "office-window" },
    el(
      "div",
      { class: "modal-box admin-box office-box", role: "dialog", "aria-modal": "true", "aria-label": "Офис" },
      el(
        "div",
        { class: "admin-head" },
        el("h2", { class: "modal-title", text: "Офис" }),
        el(
          "div",
          { class: "admin-actions" },
          el("button", { type: "button", class: "btn btn-small", id: "office-dirs-toggle", text: "Каталоги", on: { click: () => void toggleDirs() } }),
          el("button", { type: "button", class: "btn btn-small", text: "Обновить", on: { click: () => void reload() } }),
          el("a", { class: "btn btn-small btn-primary", href: officeBase(), target: "_blank", rel: "noopener", text: "Офис на сайте" }),
          el("button", { type: "button", class: "btn btn-ghost", id: "office-close", "aria-label": "Закрыть", text: "✕", on: { click: close } }),
        ),
      ),
      dirsBox,
      docsBox,
    ),
  );
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
  });
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  document.body.appendChild(overlay);

  async function loadDocs() {
    /** @type {OfficeDoc[]} */
    let docs;
    try {
      const response = await request("/api/office/docs");
      if (!response.ok) throw new Error(await errorText(response, ""));
      docs = (await response.json()).docs ?? [];
    } catch {
      docsBox.replaceChildren(el("p", { class: "admin-error", text: "Не удалось загрузить документы" }));
      return;
    }
    if (!docs.length) {
      docsBox.replaceChildren(el("p", { class: "hint", text: "Офисных документов пока нет. Создайте документ на сайте или подключите каталог с файлами — кнопка «Каталоги»." }));
      return;
    }
    /** @type {Map<string, OfficeDoc[]>} */
    const groups = new Map();
    for (const doc of docs) {
      const key = `${doc.owner}/${doc.dir}`;
      groups.set(key, [...(groups.get(key) ?? []), doc]);
    }
    docsBox.replaceChildren(
      ...[...groups].map(([key, items]) =>
        el(
          "div",
          { class: "office-group" },
          el("h3", { class: "office-group-title", text: `📁 ${key}` }),
          items.map((doc) =>
            el(
              "div",
              { class: "grant office-item", dataset: { name: doc.name } },
              el("span", { class: "grant-where", text: doc.name }),
              el("span", { class: "hint", text: formatSize(doc.size) }),
              el("span", { class: "hint", text: formatDate(doc.mod_time) }),
              el("button", { type: "button", class: "btn btn-small", text: "Открыть", on: { click: () => openDocument(doc.name, doc.dir, doc.owner) } }),
            ),
          ),
        ),
      ),
    );
  }

  async function loadDirs() {
    if (dirsBox.hidden) return;
    /** @type {OfficeCatalog[]} */
    let catalogs;
    try {
      const response = await request("/api/office/dirs");
      if (!response.ok) throw new Error("");
      catalogs = (await response.json()).catalogs ?? [];
    } catch {
      dirsBox.replaceChildren(el("p", { class: "admin-error", text: "Ошибка связи с менеджером" }));
      return;
    }
    dirsBox.replaceChildren(
      ...catalogs.map((catalog) => {
        const text = catalog.builtin ? "Подключён" : catalog.connected ? "Отключить" : "Подключить";
        return el(
          "div",
          { class: "grant office-dir", dataset: { owner: catalog.owner, path: catalog.path } },
          el("span", { class: "grant-where", text: catalog.label }),
          catalog.source === "shared" ? el("span", { class: "role-tag", text: "общий" }) : null,
          el("button", {
            type: "button",
            class: catalog.connected && !catalog.builtin ? "btn btn-small" : "btn btn-small btn-primary",
            text,
            disabled: catalog.builtin,
            on: { click: () => void connect(catalog, !catalog.connected) },
          }),
        );
      }),
    );
  }

  /** @param {OfficeCatalog} catalog @param {boolean} on */
  async function connect(catalog, on) {
    try {
      const response = await request("/api/office/dirs", { method: on ? "POST" : "DELETE", params: { owner: catalog.owner, path: catalog.path } });
      if (response.ok) toast(on ? "Каталог подключён к офису" : "Каталог отключён", "success");
      else toast(on ? "Не удалось подключить каталог" : "Не удалось отключить каталог", "error");
    } catch {
      toast("Ошибка связи с менеджером", "error");
    }
    await reload();
  }

  async function toggleDirs() {
    dirsBox.hidden = !dirsBox.hidden;
    await loadDirs();
  }

  async function reload() {
    await Promise.all([loadDocs(), loadDirs()]);
  }
  void reload();
}

/** The toolbar's office link: opens the one selected office file, else the office window. */
async function officeAction() {
  if (!settings.officeIntegration()) return toast(disabledText, "warning");
  const selected = state.currentFiles.filter((entry) => state.selectedFiles.has(entry.name) && !entry.is_dir);
  const office = selected.filter((entry) => officeExtensions.includes(extensionOf(entry.name)));
  if (selected.length === 1 && office.length === 1) return openInOffice(office[0]);
  if (selected.length > 1) {
    await message("Офис", office.length === 1 ? "Выделено несколько файлов — откроется каталог офиса" : "Офис открывает по одному файлу — откроется каталог офиса");
  }
  openOfficeWindow();
}

/** Replaces the stand-ins of the office actions; call before the buttons are wired. */
export function installOffice() {
  later.office = () => void officeAction();
  later.openOffice = openOfficeWindow;
  later.openInOffice = openInOffice;
  previewHooks.openInOffice = openInOffice;
  const previousRefresh = panelHooks.refreshRootEntries;
  panelHooks.refreshRootEntries = async () => {
    for (const button of document.querySelectorAll('[data-action="btn-office"]')) {
      /** @type {HTMLElement} */ (button).hidden = !settings.officeIntegration();
    }
    await previousRefresh();
  };
}

// Folders shared with the user, shown as entries at the own root and opened with their rights,
// and the dialog that shares folders: one's own, or (for the administrator) anyone's.

import { errorText, request } from "./api.js";
import { confirmDialog, toast } from "./dialogs.js";
import { el } from "./dom.js";
import { later } from "./later.js";
import { clearPreview, openDir, panelHooks } from "./panel.js";
import { state } from "./state.js";

/**
 * @typedef {object} Share
 * @property {string} owner
 * @property {string} path
 * @property {string} grantee
 * @property {boolean} can_write
 * @property {boolean} [can_download] absent counts as downloadable
 */

/**
 * @typedef {object} Grant
 * @property {string} grantee
 * @property {string} owner
 * @property {string} path
 * @property {boolean} can_read
 * @property {boolean} can_download
 * @property {boolean} can_write
 */

/** The shares as last received. @type {Share[]} */
let shares = [];

/** The rights of a share or grant as the page names them. @param {{can_download?: boolean, can_write?: boolean}} rights */
export function rightsText(rights, read = true) {
  const names = [];
  if (read) names.push("просмотр");
  if (rights.can_download !== false) names.push("скачивание");
  if (rights.can_write) names.push("запись");
  return names.join(" • ") || "—";
}

/** The name of a share's entry: the owner and the path, so that each is told apart. @param {Share} share */
function entryName(share) {
  return `__share__:${share.owner}:${share.path}`;
}

/** The entries of the shares at the own root. */
function shareEntries() {
  return shares.map((share) => ({
    name: entryName(share),
    label: share.path ? share.path.split("/").pop() : share.owner,
    is_dir: true,
    size: 0,
    mod_time: "",
    virtual: true,
    typeText: "Общая папка",
    owner: share.owner,
    rights: rightsText(share),
    detail: `от ${share.owner}${share.grantee === "*" ? " • всем" : ""} · ${rightsText(share)}`,
  }));
}

/** Loads the shares; resolves false when they could not be read. */
async function refreshShares() {
  let loaded = false;
  try {
    const response = await request("/api/shared", { quiet401: true });
    loaded = response.ok;
    shares = loaded ? ((await response.json()) ?? []) : [];
  } catch {
    shares = [];
  }
  for (const button of document.querySelectorAll('[data-action="btn-shared"]')) {
    /** @type {HTMLElement} */ (button).hidden = shares.length === 0;
  }
  return loaded;
}

/** The window "Доступные мне каталоги": every share with its owner, path and rights. */
async function openReceivedShares() {
  document.getElementById("shared-window")?.remove();
  const list = el("div", { class: "grant-list", id: "shared-list" });
  const close = () => overlay.remove();
  const overlay = el(
    "div",
    { class: "modal-overlay admin-form", id: "shared-window" },
    el(
      "div",
      { class: "modal-box share-box", role: "dialog", "aria-modal": "true", "aria-label": "Доступные мне каталоги" },
      el("h2", { class: "modal-title", text: "Доступные мне каталоги" }),
      list,
      el("div", { class: "modal-actions" }, el("button", { type: "button", class: "btn", text: "Закрыть", on: { click: close } })),
    ),
  );
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
  });
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  document.body.appendChild(overlay);
  if (!(await refreshShares())) {
    list.replaceChildren(el("p", { class: "admin-error", text: "Ошибка загрузки" }));
    return;
  }
  if (!shares.length) {
    list.replaceChildren(el("p", { class: "hint", text: "Нет доступных каталогов" }));
    return;
  }
  list.replaceChildren(
    ...shares.map((share) =>
      el(
        "div",
        { class: "grant" },
        el("span", { class: "grant-where", text: `${share.owner}/${share.path}` }),
        share.grantee === "*" ? el("span", { class: "role-tag", text: "всем" }) : null,
        el("span", { class: "hint", text: rightsText(share) }),
        el("button", { type: "button", class: "btn btn-small", text: "Открыть", on: { click: () => (close(), openShare({ name: entryName(share) })) } }),
      ),
    ),
  );
}

/** Opens a share: its owner's storage at the shared folder, with the share's rights. @param {{name: string}} entry */
function openShare(entry) {
  const share = shares.find((item) => entryName(item) === entry.name);
  if (!share) return;
  state.adminViewUser = share.owner;
  state.shareRootDir = share.path;
  state.shareCanWrite = share.can_write;
  state.shareCanDownload = share.can_download !== false;
  state.selectedFiles.clear();
  clearPreview();
  void openDir(share.path);
}

/**
 * A select with the given names; the first option stands for "none chosen" when `empty` is set.
 * @param {string[]} names
 * @param {string} [empty]
 */
function nameSelect(names, empty) {
  const options = names.map((name) => el("option", { value: name, text: name }));
  if (!names.length && empty) options.push(el("option", { value: "", text: empty }));
  return el("select", { class: "field" }, options);
}

/**
 * The sharing dialog. Without `forUser` it shares the caller's own folders; with it (the
 * administrator's "Доступ" of a user row) any owner's, with that user chosen as recipient.
 * @param {string} [forUser]
 */
export async function openShareDialog(forUser) {
  document.getElementById("share-window")?.remove();
  const me = state.currentUser?.username ?? "";
  const isAdmin = state.currentUser?.role === "admin";
  const adminMode = isAdmin && forUser !== undefined;
  /** @type {string[]} */
  let others = [];
  try {
    const response = await request("/api/users/list");
    if (response.ok) others = (await response.json()) ?? [];
  } catch {
    toast("Ошибка соединения с сервером", "error");
  }
  const owner = adminMode ? nameSelect([me, ...others]) : null;
  if (owner && forUser) owner.value = others.find((name) => name !== forUser) ?? me;
  const grantee = nameSelect(others, "— нет других пользователей —");
  grantee.id = "share-grantee";
  if (forUser) grantee.value = forUser;
  const everyone = el("input", { type: "checkbox", id: "share-everyone" });
  everyone.addEventListener("change", () => {
    grantee.disabled = everyone.checked;
  });
  const folder = el("input", { class: "field", id: "share-path", placeholder: "пусто — всё хранилище", spellcheck: "false" });
  owner?.addEventListener("change", () => {
    folder.value = "";
  });
  /** @param {string} id @param {string} label @param {boolean} on */
  const right = (id, label, on) => {
    const box = el("input", { type: "checkbox", id, checked: on });
    return { box, label: el("label", { class: "check" }, box, el("span", { text: label })) };
  };
  const read = right("share-read", "Просмотр", true);
  const download = right("share-download", "Скачивание", true);
  const write = right("share-write", "Запись", false);
  const list = el("div", { class: "grant-list", id: "share-grants" });

  const close = () => overlay.remove();
  const title = adminMode ? "Права доступа к каталогам" : "Поделиться своими папками";
  const overlay = el(
    "div",
    { class: "modal-overlay admin-form", id: "share-window" },
    el(
      "div",
      { class: "modal-box share-box", role: "dialog", "aria-modal": "true", "aria-label": title },
      el("h2", { class: "modal-title", text: title }),
      el(
        "div",
        { class: "form-fields" },
        el("label", { class: "form-row" }, el("span", { text: "Владелец" }), owner ?? el("div", { class: "share-owner", text: me })),
        el("label", { class: "form-row" }, el("span", { text: "Получатель" }), grantee),
        isAdmin ? el("label", { class: "check" }, everyone, el("span", { text: "★ Открыть доступ всем пользователям (и тем, кто зарегистрируется позже)" })) : null,
        el("label", { class: "form-row" }, el("span", { text: "Каталог (относительно корня владельца)" }), folder),
        el("div", { class: "share-rights" }, read.label, download.label, write.label),
      ),
      el(
        "div",
        { class: "modal-actions" },
        el("button", { type: "button", class: "btn", text: "Закрыть", on: { click: close } }),
        el("button", { type: "button", class: "btn btn-primary", id: "share-grant", text: "Выдать право", on: { click: () => void grant() } }),
      ),
      el("h3", { class: "share-list-title", text: "Выданные права" }),
      list,
    ),
  );
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
  });
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  document.body.appendChild(overlay);

  async function grant() {
    const from = owner ? owner.value : me;
    const to = everyone.checked ? "*" : grantee.value;
    if (!from || !to) return toast("Выберите получателя", "error");
    if (from === to) return toast("Владелец и получатель должны различаться", "error");
    if (!read.box.checked && !download.box.checked && !write.box.checked) return toast("Выберите хотя бы одно право", "error");
    const json = {
      owner: from,
      grantee: to,
      path: folder.value.trim().replace(/^\/+|\/+$/g, ""),
      can_read: read.box.checked,
      can_download: download.box.checked,
      can_write: write.box.checked,
    };
    try {
      const response = await request("/api/admin/grants", { method: "POST", json });
      if (!response.ok) return toast(await errorText(response, "Не удалось выдать право"), "error");
    } catch {
      return toast("Ошибка соединения с сервером", "error");
    }
    toast("Право выдано", "success");
    await reload();
  }

  /** @param {Grant} item */
  async function revoke(item) {
    const who = item.grantee === "*" ? "★ Все пользователи" : item.grantee;
    if (!(await confirmDialog(`Отозвать доступ ${who} к ${item.owner}/${item.path}?`, { okText: "Отозвать", danger: true }))) return;
    try {
      const response = await request("/api/admin/revoke-grant", { method: "POST", json: { grantee: item.grantee, owner: item.owner, path: item.path } });
      if (!response.ok) return toast(await errorText(response, "Не удалось отозвать"), "error");
    } catch {
      return toast("Ошибка соединения с сервером", "error");
    }
    toast("Доступ отозван", "success");
    await reload();
  }

  async function reload() {
    /** @type {Grant[]} */
    let grants;
    try {
      const response = await request("/api/admin/grants", { params: adminMode ? {} : { mine: "1" } });
      if (!response.ok) {
        list.replaceChildren(el("p", { class: "admin-error", text: await errorText(response, "Ошибка загрузки") }));
        return;
      }
      grants = (await response.json()) ?? [];
    } catch {
      list.replaceChildren(el("p", { class: "admin-error", text: "Ошибка соединения с сервером" }));
      return;
    }
    if (!grants.length) {
      list.replaceChildren(el("p", { class: "hint", text: "Прав пока нет" }));
      return;
    }
    list.replaceChildren(
      ...grants.map((item) =>
        el(
          "div",
          { class: "grant", dataset: { grantee: item.grantee, path: item.path } },
          el("span", { class: "grant-who", text: item.grantee === "*" ? "★ Все пользователи" : item.grantee }),
          el("span", { class: "hint", text: "→" }),
          el("span", { class: "grant-where", text: `${item.owner}/${item.path}` }),
          el("span", { class: "hint grant-rights", text: rightsText(item, item.can_read) }),
          el("button", { type: "button", class: "btn btn-small", text: "Отозвать", on: { click: () => void revoke(item) } }),
        ),
      ),
    );
  }
  grantee.focus();
  await reload();
}

/** Puts the shares at the own root and replaces the stand-ins of the sharing actions. */
export function installSharing() {
  const previous = panelHooks.extraRootEntries;
  panelHooks.extraRootEntries = () => [...previous(), ...shareEntries()];
  const previousRefresh = panelHooks.refreshRootEntries;
  panelHooks.refreshRootEntries = async () => {
    await Promise.all([previousRefresh(), refreshShares()]);
  };
  later.openShare = openShare;
  for (const button of document.querySelectorAll('[data-action="btn-shared"]')) {
    button.addEventListener("click", () => void openReceivedShares());
  }
  later.share = (/** @type {string | undefined} */ forUser) => void openShareDialog(typeof forUser === "string" ? forUser : undefined);
}

// The administrator's panel: users (create, edit, role, password, quota, delete), disks with
// their quotas, and the audit log. Every change asks first where it destroys something and
// shows the server's own answer when it is refused.

import { errorText, request } from "./api.js";
import { confirmDialog, toast } from "./dialogs.js";
import { el } from "./dom.js";
import { formatSize } from "./format.js";
import { later } from "./later.js";

const MiB = 1048576;
const GiB = 1073741824;

/**
 * @typedef {object} UserInfo
 * @property {string} username
 * @property {string} email
 * @property {string} fullname
 * @property {string} bio
 * @property {string} role
 * @property {number} quota_bytes
 * @property {number} used_bytes
 */

/**
 * @typedef {object} DiskInfo
 * @property {string} path
 * @property {string[]} [paths]
 * @property {string} mount_point
 * @property {string} fs_type
 * @property {number} total_bytes
 * @property {number} used_bytes
 * @property {number} free_bytes
 * @property {number} quota_bytes
 */

/**
 * A quota in bytes as the quota form shows it: whole GiB in ГБ, anything else in МБ rounded.
 * @param {number} bytes
 * @returns {{value: string, unit: "МБ" | "ГБ"}}
 */
export function quotaFields(bytes) {
  if (!(bytes > 0)) return { value: "", unit: "МБ" };
  if (bytes % GiB === 0) return { value: String(bytes / GiB), unit: "ГБ" };
  return { value: String(Math.round(bytes / MiB)), unit: "МБ" };
}

/**
 * The bytes a typed quota means; empty, non-positive or unreadable values mean "no limit" (0).
 * @param {string} text
 * @param {number} unitBytes
 */
export function quotaBytes(text, unitBytes) {
  const value = Number(text.trim().replace(",", "."));
  return text.trim() && Number.isFinite(value) && value > 0 ? Math.round(value * unitBytes) : 0;
}

/**
 * Sends one admin change and tells the outcome; resolves true on success.
 * @param {string} path
 * @param {unknown} json
 * @param {string} success
 * @param {string} fallback
 */
async function post(path, json, success, fallback) {
  let response;
  try {
    response = await request(path, { method: "POST", json });
  } catch {
    toast("Ошибка соединения с сервером", "error");
    return false;
  }
  if (!response.ok) {
    toast(await errorText(response, fallback), "error");
    return false;
  }
  if (success) toast(success, "success");
  return true;
}

/**
 * @typedef {object} FormField
 * @property {string} name
 * @property {string} label
 * @property {"text" | "password" | "email" | "number" | "select" | "textarea"} [type]
 * @property {string} [value]
 * @property {string} [placeholder]
 * @property {string[][]} [options] [value, label] pairs of a select
 */

/**
 * A window with several fields. `submit` gets the values and the clicked button's key and
 * resolves true to close the window; a refusal keeps it open with what was typed.
 * @param {{title: string, text?: string, fields: FormField[], buttons: {key: string, text: string, primary?: boolean}[],
 *   submit: (values: Record<string, string>, key: string) => Promise<boolean>, id?: string}} options
 */
function formWindow(options) {
  /** @type {Record<string, HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>} */
  const inputs = {};
  const rows = options.fields.map((field) => {
    const attrs = { class: "field", name: field.name, placeholder: field.placeholder, autocomplete: field.type === "password" ? "new-password" : "off" };
    const input =
      field.type === "select"
        ? el("select", attrs, (field.options ?? []).map(([value, label]) => el("option", { value, text: label })))
        : field.type === "textarea"
          ? el("textarea", { ...attrs, rows: 3 })
          : el("input", { ...attrs, type: field.type ?? "text", step: field.type === "number" ? "any" : undefined });
    input.value = field.value ?? input.value;
    inputs[field.name] = input;
    return el("label", { class: "form-row" }, el("span", { text: field.label }), input);
  });
  let busy = false;
  const buttons = options.buttons.map((button) =>
    el("button", {
      type: "button",
      class: button.primary ? "btn btn-primary" : "btn",
      dataset: { key: button.key },
      text: button.text,
      on: { click: () => void press(button.key) },
    }),
  );
  const cancel = el("button", { type: "button", class: "btn", text: "Отмена", on: { click: close } });
  const overlay = el(
    "div",
    { class: "modal-overlay admin-form", id: options.id },
    el(
      "div",
      { class: "modal-box form-box", role: "dialog", "aria-modal": "true", "aria-label": options.title },
      el("h2", { class: "modal-title", text: options.title }),
      options.text ? el("p", { class: "modal-text", text: options.text }) : null,
      el("div", { class: "form-fields" }, rows),
      el("div", { class: "modal-actions" }, cancel, buttons),
    ),
  );

  /** @param {string} key */
  async function press(key) {
    if (busy) return;
    busy = true;
    /** @type {Record<string, string>} */
    const values = {};
    for (const [name, input] of Object.entries(inputs)) values[name] = input.value;
    try {
      if (await options.submit(values, key)) close();
    } finally {
      busy = false;
    }
  }
  function close() {
    overlay.remove();
  }
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      close();
    } else if (event.key === "Enter" && !(event.target instanceof HTMLTextAreaElement) && !(event.target instanceof HTMLButtonElement)) {
      event.preventDefault();
      const primary = options.buttons.find((button) => button.primary) ?? options.buttons[0];
      void press(primary.key);
    }
  });
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  document.body.appendChild(overlay);
  Object.values(inputs)[0]?.focus();
}

/** The panel's window, while it is open. */
/** @type {HTMLElement | null} */
let panel = null;

/**
 * Opens the panel on a tab ("users", "disks" or "logs").
 * @param {string} [tab]
 */
export function openAdmin(tab = "users") {
  panel?.remove();
  const content = el("div", { class: "admin-content" });
  const tabs = [
    ["users", "Пользователи"],
    ["disks", "Диски"],
    ["logs", "Логи"],
  ].map(([key, label]) =>
    el("button", { type: "button", class: "admin-tab", role: "tab", dataset: { tab: key }, text: label, on: { click: () => void show(key) } }),
  );
  const close = () => {
    overlay.remove();
    if (panel === overlay) panel = null;
  };
  const overlay = el(
    "div",
    { class: "modal-overlay", id: "admin-window" },
    el(
      "div",
      { class: "modal-box admin-box", role: "dialog", "aria-modal": "true", "aria-label": "Панель администратора" },
      el(
        "div",
        { class: "admin-head" },
        el("h2", { class: "modal-title", text: "Панель администратора" }),
        el("button", { type: "button", class: "btn btn-ghost", id: "admin-close", title: "Закрыть", "aria-label": "Закрыть", text: "✕", on: { click: close } }),
      ),
      el(
        "div",
        { class: "admin-bar" },
        el("div", { class: "admin-tabs", role: "tablist" }, tabs),
        el("button", { type: "button", class: "btn btn-primary btn-small", id: "admin-add-user", text: "+ Пользователь", on: { click: createUser } }),
      ),
      content,
    ),
  );
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && event.target instanceof Node && overlay.contains(event.target)) close();
  });
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  document.body.appendChild(overlay);
  panel = overlay;
  let current = tab;

  /** @param {string} key */
  async function show(key) {
    current = key;
    for (const button of tabs) button.classList.toggle("active", button.dataset.tab === key);
    content.replaceChildren(el("p", { class: "hint", text: "Загрузка…" }));
    if (key === "disks") await showDisks();
    else if (key === "logs") await showLogs();
    else await showUsers();
  }

  /**
   * GETs a list; on failure shows the error in the tab and resolves null.
   * @param {string} path
   */
  async function load(path) {
    try {
      const response = await request(path);
      if (response.ok) return await response.json();
      content.replaceChildren(el("p", { class: "admin-error", text: await errorText(response, "Ошибка загрузки") }));
    } catch {
      content.replaceChildren(el("p", { class: "admin-error", text: "Ошибка соединения с сервером" }));
    }
    return null;
  }

  /**
   * @param {string[]} heads
   * @param {Node[]} rows
   */
  function table(heads, rows) {
    return el("div", { class: "admin-scroll" }, el("table", { class: "admin-table" }, el("thead", {}, el("tr", {}, heads.map((head) => el("th", { text: head })))), el("tbody", {}, rows)));
  }

  async function showUsers() {
    /** @type {UserInfo[] | null} */
    const users = await load("/api/admin/users");
    if (!users || current !== "users") return;
    const rows = users.map((user) => {
      const quota = user.quota_bytes > 0 ? formatSize(user.quota_bytes) : "весь диск";
      /** @type {[string, () => void][]} */
      const actions = [
        ["Квота", () => editQuota(user)],
        ["Доступ", () => later.share(user.username)],
        ["Пароль", () => setPassword(user)],
        ["Правка", () => editProfile(user)],
        ["Роль", () => void switchRole(user)],
        ["Удалить", () => void deleteUser(user)],
      ];
      return el(
        "tr",
        { dataset: { user: user.username } },
        el("td", { class: "admin-login", text: user.username }),
        el("td", { text: user.email }),
        el("td", {}, el("span", { class: `role-tag role-${user.role}`, text: user.role })),
        el("td", { text: user.fullname }),
        el("td", { class: "admin-usage", text: `${formatSize(user.used_bytes)} / ${quota}` }),
        el(
          "td",
          { class: "admin-actions" },
          actions.map(([label, action]) =>
            el("button", { type: "button", class: label === "Удалить" ? "btn btn-small btn-danger" : "btn btn-small", text: label, on: { click: action } }),
          ),
        ),
      );
    });
    content.replaceChildren(table(["Логин", "Email", "Роль", "ФИО", "Использовано / Квота", ""], rows));
  }

  async function showDisks() {
    /** @type {DiskInfo[] | null} */
    const disks = await load("/api/admin/disks");
    if (!disks || current !== "disks") return;
    const rows = disks.map((disk) => {
      const percent = disk.total_bytes > 0 ? Math.round((disk.used_bytes / disk.total_bytes) * 100) : 0;
      const input = el("input", {
        class: "field disk-quota",
        type: "number",
        min: "0",
        step: "0.1",
        placeholder: "без ограничения",
        "aria-label": "Квота, ГБ",
        value: disk.quota_bytes > 0 ? String(Number((disk.quota_bytes / GiB).toFixed(2))) : "",
      });
      const save = async () => {
        if (await post("/api/admin/disk-quota", { path: disk.path, quota_bytes: quotaBytes(input.value, GiB) }, "Квота диска сохранена", "Не удалось сохранить квоту диска")) await show("disks");
      };
      return el(
        "tr",
        { dataset: { disk: disk.path } },
        el("td", {}, el("div", { class: "admin-login", text: disk.path || "Основной диск" }), el("div", { class: "hint", text: disk.mount_point })),
        el("td", { text: disk.fs_type }),
        el("td", { text: `${formatSize(disk.used_bytes)} / ${formatSize(disk.total_bytes)} (${percent}%)` }),
        el("td", { text: formatSize(disk.free_bytes) }),
        el(
          "td",
          { class: "admin-actions" },
          input,
          el("span", { class: "hint", text: "ГБ" }),
          el("button", { type: "button", class: "btn btn-small", text: "Сохранить", on: { click: () => void save() } }),
        ),
      );
    });
    content.replaceChildren(
      el("p", { class: "hint", text: "Квота ограничивает общий объём, занятый на диске, включая уже лежащие там данные. Пусто или 0 — без ограничения." }),
      table(["Диск", "ФС", "Занято / всего", "Свободно", "Квота"], rows),
    );
  }

  async function showLogs() {
    /** @type {{timestamp: string, username: string, action: string, details: string}[] | null} */
    const entries = await load("/api/admin/logs");
    if (!entries || current !== "logs") return;
    const rows = entries.map((entry) =>
      el("tr", {}, el("td", { class: "admin-time", text: entry.timestamp }), el("td", { text: entry.username }), el("td", {}, el("code", { text: entry.action })), el("td", { text: entry.details })),
    );
    content.replaceChildren(table(["Время", "Пользователь", "Действие", "Детали"], rows));
  }

  /** @param {UserInfo} user */
  async function switchRole(user) {
    const role = user.role === "admin" ? "user" : "admin";
    if (!(await confirmDialog(`Сменить роль ${user.username} на ${role}?`, { okText: "Сменить" }))) return;
    if (await post("/api/admin/set-role", { username: user.username, role }, "Роль изменена", "Не удалось сменить роль")) await show("users");
  }

  /** @param {UserInfo} user */
  async function deleteUser(user) {
    const sure = await confirmDialog(`УДАЛИТЬ пользователя ${user.username} и ВСЕ его файлы?`, { okText: "Удалить", danger: true });
    if (!sure) return;
    let response;
    try {
      response = await request("/api/admin/delete-user", { method: "POST", json: { username: user.username } });
    } catch {
      toast("Ошибка соединения с сервером", "error");
      return;
    }
    if (!response.ok) {
      toast(await errorText(response, "Не удалось удалить пользователя"), "error");
      return;
    }
    /** @type {string[] | null} */
    let kept = null;
    try {
      kept = (await response.json()).preserved_mounts;
    } catch {
      // The deletion happened; an unreadable answer only loses the list of kept mounts.
    }
    if (kept && kept.length) toast(`Пользователь удалён. Сохранены смонтированные ресурсы: ${kept.join(", ")}`, "warning");
    else toast("Пользователь удалён", "success");
    await show("users");
  }

  /** @param {UserInfo} user */
  function editQuota(user) {
    const shown = quotaFields(user.quota_bytes);
    formWindow({
      id: "admin-quota",
      title: `Квота: ${user.username}`,
      text: `Занято: ${formatSize(user.used_bytes)}. Пустое значение или 0 — весь доступный диск.`,
      fields: [
        { name: "value", label: "Квота", type: "number", value: shown.value },
        { name: "unit", label: "Единица", type: "select", value: shown.unit, options: [["МБ", "МБ"], ["ГБ", "ГБ"]] },
      ],
      buttons: [
        { key: "whole", text: "Весь диск" },
        { key: "save", text: "Сохранить", primary: true },
      ],
      async submit(values, key) {
        const bytes = key === "whole" ? 0 : quotaBytes(values.value, values.unit === "ГБ" ? GiB : MiB);
        const done = await post("/api/admin/set-quota", { username: user.username, quota_bytes: bytes }, "Квота сохранена", "Не удалось сохранить квоту");
        if (done) await show("users");
        return done;
      },
    });
  }

  /** @param {UserInfo} user */
  function setPassword(user) {
    formWindow({
      id: "admin-password",
      title: `Пароль: ${user.username}`,
      text: "Пользователь будет разлогинен на всех устройствах.",
      fields: [
        { name: "password", label: "Новый пароль", type: "password" },
        { name: "repeat", label: "Повторите пароль", type: "password" },
      ],
      buttons: [{ key: "save", text: "Установить", primary: true }],
      async submit(values) {
        if (values.password.length < 6) {
          toast("Пароль минимум 6 символов", "error");
          return false;
        }
        if (values.password !== values.repeat) {
          toast("Пароли не совпадают", "error");
          return false;
        }
        return post("/api/admin/set-password", { username: user.username, password: values.password }, `Пароль для ${user.username} установлен`, "Не удалось установить пароль");
      },
    });
  }

  /** @param {UserInfo} user */
  function editProfile(user) {
    formWindow({
      id: "admin-profile",
      title: `Профиль: ${user.username}`,
      fields: [
        { name: "email", label: "Email", type: "email", value: user.email },
        { name: "fullname", label: "ФИО", value: user.fullname },
        { name: "bio", label: "О себе", type: "textarea", value: user.bio },
      ],
      buttons: [{ key: "save", text: "Сохранить", primary: true }],
      async submit(values) {
        const email = values.email.trim();
        if (!email) {
          toast("Email обязателен", "error");
          return false;
        }
        const json = { username: user.username, email, fullname: values.fullname.trim(), bio: values.bio };
        const done = await post("/api/admin/update-user", json, "Профиль обновлён", "Не удалось обновить профиль");
        if (done) await show("users");
        return done;
      },
    });
  }

  function createUser() {
    formWindow({
      id: "admin-create",
      title: "Новый пользователь",
      text: "Пусто — квота по умолчанию (100 МБ). Изменить можно позже в списке пользователей.",
      fields: [
        { name: "username", label: "Логин *" },
        { name: "email", label: "Email *", type: "email" },
        { name: "password", label: "Пароль *", type: "password" },
        { name: "role", label: "Роль", type: "select", options: [["user", "Пользователь"], ["admin", "Администратор"]] },
        { name: "fullname", label: "ФИО" },
        { name: "bio", label: "О себе", type: "textarea" },
        { name: "quota_mb", label: "Квота, МБ", type: "number", placeholder: "по умолчанию" },
      ],
      buttons: [{ key: "create", text: "Создать", primary: true }],
      async submit(values) {
        const username = values.username.trim();
        const email = values.email.trim();
        if (!username || !email || !values.password) {
          toast("Заполните обязательные поля", "error");
          return false;
        }
        if (values.password.length < 6) {
          toast("Пароль минимум 6 символов", "error");
          return false;
        }
        const quota = Math.trunc(Number(values.quota_mb));
        const json = {
          username,
          email,
          password: values.password,
          fullname: values.fullname.trim(),
          bio: values.bio,
          role: values.role,
          quota_mb: Number.isFinite(quota) && quota > 0 ? quota : 0,
        };
        const done = await post("/api/admin/create-user", json, "Пользователь создан", "Не удалось создать пользователя");
        if (done && current === "users") await show("users");
        return done;
      },
    });
  }

  void show(tab);
}

/** The user's own password change (from the settings window); it uses the same form window. */
export function openPasswordChange() {
  formWindow({
    id: "password-change",
    title: "Смена пароля",
    fields: [
      { name: "current", label: "Текущий пароль", type: "password" },
      { name: "next", label: "Новый пароль", type: "password" },
      { name: "repeat", label: "Повторите новый пароль", type: "password" },
    ],
    buttons: [{ key: "save", text: "Сменить", primary: true }],
    async submit(values) {
      if (!values.current || !values.next || !values.repeat) {
        toast("Заполните поля пароля", "error");
        return false;
      }
      if (values.next.length < 6) {
        toast("Новый пароль минимум 6 символов", "error");
        return false;
      }
      if (values.next !== values.repeat) {
        toast("Пароли не совпадают", "error");
        return false;
      }
      const json = { current_password: values.current, new_password: values.next };
      return post("/api/auth/change-password", json, "Пароль изменён", "Не удалось сменить пароль");
    },
  });
}

/** Replaces the stand-ins of the panel's buttons. Call before the buttons are wired. */
export function installAdmin() {
  later.admin = () => openAdmin("users");
  later.diskQuotas = () => openAdmin("disks");
  later.changePassword = openPasswordChange;
}

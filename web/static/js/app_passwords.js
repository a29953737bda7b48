// The app passwords section of the settings window: programs that mount the storage over
// WebDAV ("/dav/") log in with a password made here, shown once, listed with its last use and
// revoked here; the login password is not accepted there.

import { errorText, request } from "./api.js";
import { toast } from "./dialogs.js";
import { el } from "./dom.js";
import { formatDate } from "./format.js";

/**
 * @typedef {object} AppPassword
 * @property {number} id
 * @property {string} name
 * @property {string} created_at
 * @property {string} last_used_at
 */

/** The address to give a file manager: this site's "/dav/". */
export function davAddress() {
  return `${location.origin}/dav/`;
}

/**
 * Draws the section into `box` and loads the list.
 * @param {HTMLElement} box
 */
export async function showAppPasswords(box) {
  const list = el("ul", { class: "app-password-list" });
  const revealed = el("div", { class: "app-password-new", hidden: true });
  const name = el("input", { class: "field", id: "set-app-password-name", placeholder: "Название, например «Ноутбук»", maxlength: 100 });
  const create = el("button", { type: "button", class: "btn btn-small", id: "set-app-password-create", text: "Создать пароль" });

  async function reload() {
    const response = await request("/api/app-passwords");
    if (!response.ok) {
      list.replaceChildren(el("li", { class: "hint", text: await errorText(response, "Не удалось загрузить список") }));
      return;
    }
    /** @type {AppPassword[]} */
    const passwords = await response.json();
    if (passwords.length === 0) {
      list.replaceChildren(el("li", { class: "hint", text: "Паролей приложений нет" }));
      return;
    }
    list.replaceChildren(...passwords.map((entry) => el("li", { class: "app-password", dataset: { id: String(entry.id) } },
      el("span", { class: "app-password-name", text: entry.name }),
      el("span", { class: "hint", text: `создан ${formatDate(entry.created_at)}, использован ${entry.last_used_at ? formatDate(entry.last_used_at) : "ни разу"}` }),
      el("button", { type: "button", class: "btn btn-small", text: "Отозвать", on: { click: () => void revoke(entry) } }))));
  }

  /** @param {AppPassword} entry */
  async function revoke(entry) {
    const response = await request("/api/app-passwords/revoke", { method: "POST", json: { id: entry.id } });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось отозвать пароль"), "error");
      return;
    }
    toast(`Пароль «${entry.name}» отозван`, "success");
    await reload();
  }

  async function make() {
    const response = await request("/api/app-passwords", { method: "POST", json: { name: name.value.trim() } });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось создать пароль"), "error");
      return;
    }
    const made = await response.json();
    name.value = "";
    const shown = el("input", { class: "field", id: "set-app-password-value", readonly: true, value: made.password, spellcheck: "false" });
    revealed.replaceChildren(
      el("p", { text: "Скопируйте пароль сейчас: больше он показан не будет." }),
      shown,
      el("p", { class: "hint", text: `Адрес: ${davAddress()}, пользователь — ваше имя входа.` }));
    revealed.hidden = false;
    shown.select();
    await reload();
  }

  create.addEventListener("click", () => void make());
  box.replaceChildren(
    el("p", { class: "hint", text: `Подключение в проводнике или rclone: ${davAddress()}. Входите паролем приложения, а не паролем учётной записи.` }),
    el("div", { class: "row-field" }, name, create),
    revealed,
    list);
  await reload();
}

// The context menu that replaces the browser's own: one menu at a time, placed inside the
// window, closed by Esc, a click elsewhere, scrolling, resizing or the window losing focus.

import { el } from "./dom.js";

/**
 * @typedef {object} MenuItem
 * @property {string} label
 * @property {() => void} [action]
 * @property {boolean} [disabled]
 * @property {boolean} [danger]
 * @property {string} [hint] shortcut text shown on the right
 * @typedef {MenuItem | "-"} MenuEntry
 */

/** @type {HTMLElement | null} */
let current = null;

export function closeMenu() {
  if (!current) return;
  current.remove();
  current = null;
}

export function menuOpen() {
  return current !== null;
}

/**
 * Shows a menu at the given page coordinates.
 * @param {(MenuEntry | null)[]} entries null entries are left out, for items that apply only sometimes
 * @param {number} x
 * @param {number} y
 * @param {string} [heading]
 */
export function showMenu(entries, x, y, heading) {
  closeMenu();
  const items = entries.filter((entry) => entry !== null).map((entry) => {
    if (entry === "-") return el("div", { class: "menu-sep", role: "separator" });
    return el(
      "button",
      {
        type: "button",
        role: "menuitem",
        class: "menu-item" + (entry.danger ? " danger" : ""),
        disabled: entry.disabled,
        on: {
          click: () => {
            closeMenu();
            entry.action?.();
          },
        },
      },
      el("span", { text: entry.label }),
      entry.hint ? el("span", { class: "menu-hint", text: entry.hint }) : null,
    );
  });
  const menu = el(
    "div",
    { class: "menu", role: "menu", id: "context-menu" },
    heading ? el("div", { class: "menu-heading", text: heading }) : null,
    items,
  );
  document.body.appendChild(menu);
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  const left = Math.max(4, Math.min(x, window.innerWidth - width - 4));
  const top = Math.max(4, Math.min(y, window.innerHeight - height - 4));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  current = menu;
  const first = /** @type {HTMLButtonElement | null} */ (menu.querySelector(".menu-item:not([disabled])"));
  first?.focus({ preventScroll: true });
}

/** Wires the closing rules once. */
export function initMenus() {
  document.addEventListener(
    "mousedown",
    (event) => {
      if (current && !(event.target instanceof Node && current.contains(event.target))) closeMenu();
    },
    true,
  );
  document.addEventListener(
    "keydown",
    (event) => {
      if (!current) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        closeMenu();
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        event.stopPropagation();
        const buttons = [...current.querySelectorAll(".menu-item:not([disabled])")];
        const at = buttons.indexOf(/** @type {Element} */ (document.activeElement));
        const next = event.key === "ArrowDown" ? at + 1 : at - 1;
        /** @type {HTMLElement} */ (buttons[(next + buttons.length) % buttons.length])?.focus();
      }
    },
    true,
  );
  window.addEventListener("scroll", closeMenu, true);
  window.addEventListener("resize", closeMenu);
  window.addEventListener("blur", closeMenu);
}

/**
 * The menu of a text field: undo, redo, cut, copy, paste, select all, done by the browser's own
 * editing commands on the field.
 * @param {HTMLInputElement | HTMLTextAreaElement} field
 * @param {number} x
 * @param {number} y
 */
export function showTextFieldMenu(field, x, y) {
  /** @param {string} command */
  const run = (command) => () => {
    field.focus();
    if (command === "paste") {
      navigator.clipboard
        ?.readText()
        .then((text) => document.execCommand("insertText", false, text))
        .catch(() => {});
      return;
    }
    document.execCommand(command);
  };
  const hasSelection = field.selectionStart !== field.selectionEnd;
  showMenu(
    [
      { label: "Отменить", action: run("undo"), hint: "Ctrl+Z" },
      { label: "Повторить", action: run("redo"), hint: "Ctrl+Y" },
      "-",
      { label: "Вырезать", action: run("cut"), disabled: !hasSelection || field.readOnly, hint: "Ctrl+X" },
      { label: "Копировать", action: run("copy"), disabled: !hasSelection, hint: "Ctrl+C" },
      { label: "Вставить", action: run("paste"), disabled: field.readOnly, hint: "Ctrl+V" },
      "-",
      { label: "Выделить всё", action: () => field.select(), hint: "Ctrl+A" },
    ],
    x,
    y,
  );
}

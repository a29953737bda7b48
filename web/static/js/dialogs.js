// The generic modal (message, confirm, prompt, choice list) and the toasts. Each dialog
// returns a promise of the answer; Enter accepts, Esc or a click outside cancels.

import { byId, el } from "./dom.js";

/**
 * @typedef {object} ModalOptions
 * @property {string} title
 * @property {string} [text]
 * @property {string} [okText]
 * @property {string | null} [cancelText] null hides the cancel button
 * @property {boolean} [danger] red accept button
 * @property {{type: "text" | "password", value?: string, placeholder?: string}} [input]
 * @property {{value: string, label: string, description?: string, recommended?: boolean}[]} [choices]
 */

/** @type {HTMLElement | null} */
let openDialog = null;

/** True while a generic modal is open. */
export function modalOpen() {
  return openDialog !== null;
}

/**
 * Shows the generic modal. Resolves with true/false (message, confirm), the typed text or null
 * (prompt), the chosen value or null (choice list).
 * @param {ModalOptions} options
 * @returns {Promise<any>}
 */
export function modal(options) {
  return new Promise((resolve) => {
    const previousFocus = document.activeElement;
    const input = options.input
      ? el("input", {
          class: "field",
          type: options.input.type,
          value: options.input.value ?? "",
          placeholder: options.input.placeholder,
          "aria-label": options.text ?? options.title,
          autocomplete: options.input.type === "password" ? "current-password" : "off",
          spellcheck: "false",
        })
      : null;
    const choiceButtons = (options.choices ?? []).map((choice) =>
      el(
        "button",
        {
          type: "button",
          class: "choice" + (choice.recommended ? " recommended" : ""),
          on: { click: () => finish(choice.value) },
        },
        el("span", { class: "choice-label", text: choice.label }),
        choice.recommended ? el("span", { class: "badge", text: "рекомендуется" }) : null,
        choice.description ? el("span", { class: "choice-desc", text: choice.description }) : null,
      ),
    );
    const ok = el("button", {
      type: "button",
      class: options.danger ? "btn btn-danger" : "btn btn-primary",
      text: options.okText ?? "ОК",
      on: { click: () => finish(true) },
    });
    const cancelText = options.cancelText === undefined ? "Отмена" : options.cancelText;
    const cancel = cancelText
      ? el("button", { type: "button", class: "btn", text: cancelText, on: { click: () => finish(false) } })
      : null;
    const box = el(
      "div",
      { class: "modal-box", role: "dialog", "aria-modal": "true", "aria-label": options.title },
      el("h2", { class: "modal-title", text: options.title }),
      options.text ? el("p", { class: "modal-text", text: options.text }) : null,
      input,
      choiceButtons.length ? el("div", { class: "choices" }, choiceButtons) : null,
      el("div", { class: "modal-actions" }, cancel, choiceButtons.length ? null : ok),
    );
    const overlay = el("div", { class: "modal-overlay generic-modal" }, box);

    /** @param {any} answer */
    function finish(answer) {
      if (!overlay.isConnected) return;
      overlay.remove();
      openDialog = null;
      document.removeEventListener("keydown", onKey, true);
      if (previousFocus instanceof HTMLElement) previousFocus.focus();
      if (input) resolve(answer === true ? input.value : null);
      else if (options.choices) resolve(typeof answer === "string" ? answer : null);
      else resolve(answer === true);
    }
    /** @param {KeyboardEvent} event */
    function onKey(event) {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        finish(false);
      } else if (event.key === "Enter" && !options.choices && !(event.target instanceof HTMLButtonElement)) {
        event.preventDefault();
        event.stopPropagation();
        finish(true);
      }
    }
    overlay.addEventListener("mousedown", (event) => {
      if (event.target === overlay) finish(false);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.appendChild(overlay);
    openDialog = overlay;
    if (input) {
      input.focus();
      // Select the base name, so that typing replaces it but keeps the extension.
      const dot = input.value.lastIndexOf(".");
      input.setSelectionRange(0, dot > 0 ? dot : input.value.length);
    } else (choiceButtons[0] ?? ok).focus();
  });
}

/** @param {string} title @param {string} [text] */
export function message(title, text) {
  return modal({ title, text, cancelText: null });
}

/**
 * @param {string} title
 * @param {{text?: string, okText?: string, danger?: boolean}} [options]
 * @returns {Promise<boolean>}
 */
export function confirmDialog(title, options = {}) {
  return modal({ title, ...options });
}

/**
 * @param {string} title
 * @param {string} [value]
 * @param {{type?: "text" | "password", okText?: string}} [options]
 * @returns {Promise<string | null>}
 */
export function promptDialog(title, value = "", options = {}) {
  return modal({ title, okText: options.okText, input: { type: options.type ?? "text", value } });
}

/**
 * @param {string} title
 * @param {NonNullable<ModalOptions["choices"]>} choices
 * @param {string} [text]
 * @returns {Promise<string | null>}
 */
export function choiceDialog(title, choices, text) {
  return modal({ title, text, choices });
}

/** @typedef {"success" | "error" | "info" | "warning"} ToastKind */

/**
 * A short note at the top right for three seconds.
 * @param {string} text
 * @param {ToastKind} [kind]
 */
export function toast(text, kind = "info") {
  const box = byId("toasts");
  const note = el("div", { class: `toast toast-${kind}`, role: kind === "error" ? "alert" : "status", text });
  box.appendChild(note);
  setTimeout(() => {
    note.classList.add("leaving");
    setTimeout(() => note.remove(), 250);
  }, 3000);
}

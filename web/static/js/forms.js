// A modal window with fields of its own (the unpack and pack dialogs, the folder picker), for
// what the generic modal's single prompt cannot hold. Esc or a click outside cancels, Enter in a
// text field accepts; while it is open the page's own keys stay quiet.

import { el } from "./dom.js";

/**
 * @typedef {object} FormOptions
 * @property {string} title
 * @property {import("./dom.js").Child[]} body
 * @property {string} okText
 * @property {boolean} [danger]
 * @property {string} [className] extra class of the box
 * @property {() => void} onOk called on accept; it closes the form itself when the input is good
 * @property {() => void} [onCancel]
 */

/** @type {{close: () => void} | null} */
let openFormHandle = null;

/** True while a form window is open. */
export function formOpen() {
  return openFormHandle !== null;
}

/** @param {FormOptions} options */
export function openForm(options) {
  openFormHandle?.close();
  const previousFocus = document.activeElement;
  const ok = el("button", {
    type: "button",
    class: options.danger ? "btn btn-danger" : "btn btn-primary",
    text: options.okText,
    on: { click: () => options.onOk() },
  });
  const cancel = el("button", { type: "button", class: "btn", text: "Отмена", on: { click: () => dismiss() } });
  const box = el(
    "div",
    { class: `modal-box form-box ${options.className ?? ""}`.trim(), role: "dialog", "aria-modal": "true", "aria-label": options.title },
    el("h2", { class: "modal-title", text: options.title }),
    ...options.body,
    el("div", { class: "modal-actions" }, cancel, ok),
  );
  const overlay = el("div", { class: "modal-overlay form-modal" }, box);

  function close() {
    if (!overlay.isConnected) return;
    overlay.remove();
    openFormHandle = null;
    document.removeEventListener("keydown", onKey, true);
    if (previousFocus instanceof HTMLElement) previousFocus.focus();
  }
  function dismiss() {
    close();
    options.onCancel?.();
  }
  /** @param {KeyboardEvent} event */
  function onKey(event) {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      dismiss();
      return;
    }
    const target = /** @type {HTMLElement} */ (event.target);
    if (event.key === "Enter" && target instanceof HTMLInputElement && target.type !== "checkbox") {
      event.preventDefault();
      event.stopPropagation();
      options.onOk();
      return;
    }
    // The page's keys (F5, Delete, arrows...) do not reach the file list behind the window.
    if (!box.contains(target)) {
      event.stopPropagation();
    } else if (event.key.startsWith("F") || event.key === "Delete") event.stopPropagation();
  }
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) dismiss();
  });
  document.addEventListener("keydown", onKey, true);
  document.body.append(overlay);
  const handle = { close, box };
  openFormHandle = handle;
  const first = /** @type {HTMLElement | null} */ (box.querySelector("input:not([type=checkbox]):not([readonly]), select, button.picker-item"));
  (first ?? ok).focus();
  return handle;
}

// The viewer window: one file in a large window with its title, "Скачать" where the download
// right allows and "Закрыть". Whatever it shows is torn down when it closes.

import { el } from "../dom.js";

/** @type {(() => void) | null} */
let closeCurrent = null;

/** True while a viewer window is open. */
export function viewerWindowOpen() {
  return closeCurrent !== null;
}

/** Closes the viewer window, if one is open. */
export function closeViewerWindow() {
  closeCurrent?.();
}

/**
 * Opens the window; `teardown` runs when it closes (media stopped, documents destroyed).
 * @param {object} options
 * @param {string} options.title
 * @param {HTMLElement} options.content
 * @param {(HTMLElement | null)[]} options.actions buttons or links before "Закрыть"
 * @param {() => void} [options.teardown]
 * @param {string} [options.kind] a class for the window's look
 */
export function openViewerWindow({ title, content, actions, teardown, kind = "" }) {
  closeCurrent?.();
  const closeButton = el("button", { type: "button", class: "btn", text: "Закрыть", on: { click: () => close() } });
  const box = el(
    "div",
    { class: `viewer-box ${kind}`.trim(), role: "dialog", "aria-modal": "true", "aria-label": title },
    el("header", { class: "viewer-head" }, el("h2", { class: "viewer-title", text: title }), el("span", { class: "spacer" }), actions, closeButton),
    el("div", { class: "viewer-content" }, content),
  );
  const overlay = el("div", { class: "modal-overlay viewer-window" }, box);
  // Keys stay inside the window: the list behind it must not move.
  overlay.addEventListener("keydown", (event) => {
    event.stopPropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      close();
    }
  });
  overlay.addEventListener("mousedown", (event) => {
    if (event.target === overlay) close();
  });
  function close() {
    if (!overlay.isConnected) return;
    overlay.remove();
    closeCurrent = null;
    teardown?.();
  }
  closeCurrent = close;
  document.body.append(overlay);
  closeButton.focus();
  return close;
}

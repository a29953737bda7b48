// The full-screen image viewer: zoom 1 to 8 times around a point (buttons, keys, Ctrl with the
// wheel, a double click), panning by dragging, Esc to close.

import { el } from "../dom.js";

const minZoom = 1;
const maxZoom = 8;

/** @type {(() => void) | null} */
let closeOpen = null;

/** True while the viewer is open. */
export function imageViewerOpen() {
  return closeOpen !== null;
}

/**
 * Opens the viewer on a picture; the address gets "_t" so that a changed file is fetched anew.
 * @param {string} url the preview address
 * @param {string} name
 */
export function openImageViewer(url, name) {
  closeOpen?.();
  let scale = 1;
  let x = 0;
  let y = 0;
  const image = el("img", { class: "iv-image", src: `${url}&_t=${Date.now()}`, alt: name, draggable: "false" });
  const label = el("span", { class: "zoom-value", text: "100%" });
  const stage = el("div", { class: "iv-stage" }, image);

  function apply() {
    if (scale <= minZoom) {
      scale = minZoom;
      x = 0;
      y = 0;
    }
    image.style.transform = `translate(${x}px, ${y}px) scale(${scale})`;
    label.textContent = `${Math.round(scale * 100)}%`;
  }

  /**
   * Multiplies the zoom, keeping the picture's point under (px, py) where it is.
   * @param {number} factor @param {number} [px] @param {number} [py]
   */
  function zoomAt(factor, px, py) {
    const box = stage.getBoundingClientRect();
    const cx = (px ?? box.left + box.width / 2) - (box.left + box.width / 2);
    const cy = (py ?? box.top + box.height / 2) - (box.top + box.height / 2);
    const next = Math.min(maxZoom, Math.max(minZoom, scale * factor));
    const ratio = next / scale;
    x = cx - (cx - x) * ratio;
    y = cy - (cy - y) * ratio;
    scale = next;
    apply();
  }

  /** @param {string} text @param {string} title @param {() => void} action */
  const button = (text, title, action) =>
    el("button", { type: "button", class: "icon-btn", title, "aria-label": title, text, on: { click: action } });
  const overlay = el(
    "div",
    { class: "image-viewer", role: "dialog", "aria-label": name },
    stage,
    el(
      "div",
      { class: "iv-bar" },
      el("span", { class: "iv-name", text: name }),
      button("−", "Уменьшить (-)", () => zoomAt(0.8)),
      label,
      button("+", "Увеличить (+)", () => zoomAt(1.25)),
      button("1:1", "Сбросить (0)", () => { scale = 1; apply(); }),
      button("✕", "Закрыть (Esc)", () => close()),
    ),
  );

  /** @type {{x: number, y: number, startX: number, startY: number} | null} */
  let drag = null;
  stage.addEventListener("pointerdown", (event) => {
    drag = { x: event.clientX, y: event.clientY, startX: x, startY: y };
    stage.setPointerCapture(event.pointerId);
  });
  stage.addEventListener("pointermove", (event) => {
    if (!drag || scale <= minZoom) return;
    x = drag.startX + event.clientX - drag.x;
    y = drag.startY + event.clientY - drag.y;
    apply();
  });
  stage.addEventListener("pointerup", () => (drag = null));
  stage.addEventListener("wheel", (event) => {
    if (!event.ctrlKey) return;
    event.preventDefault();
    zoomAt(event.deltaY < 0 ? 1.15 : 0.87, event.clientX, event.clientY);
  }, { passive: false });
  stage.addEventListener("dblclick", (event) => {
    if (scale > minZoom) {
      scale = 1;
      apply();
    } else zoomAt(2.4, event.clientX, event.clientY);
  });

  /** @param {KeyboardEvent} event */
  function onKey(event) {
    let handled = true;
    if (event.key === "Escape") close();
    else if (event.key === "+" || event.key === "=") zoomAt(1.25);
    else if (event.key === "-" || event.key === "_") zoomAt(0.8);
    else if (event.key === "0") {
      scale = 1;
      apply();
    } else handled = false;
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  }

  function close() {
    document.removeEventListener("keydown", onKey, true);
    overlay.remove();
    closeOpen = null;
  }
  closeOpen = close;
  document.addEventListener("keydown", onKey, true);
  document.body.append(overlay);
  apply();
}

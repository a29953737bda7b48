// Zoom of the preview panel: pictures and videos scale by transform (1 to 6 times), text by
// its font size (0.4 to 5 times). One controller per preview; the bar shows the percentage.

import { el } from "../dom.js";

export const zoomInFactor = 1.25;
export const zoomOutFactor = 0.8;

/**
 * @typedef {object} Zoom
 * @property {HTMLElement} bar
 * @property {(factor: number, originX?: number, originY?: number) => void} multiply
 * @property {() => void} reset
 * @property {() => number} value
 * @property {() => void} dispose
 */

/**
 * A zoom of `target` inside `frame`. Text zooms through the custom property --text-zoom; media
 * through a transform whose origin follows the point zoomed at (the pinch centre).
 * @param {HTMLElement} frame the scrolling box that receives pinches
 * @param {HTMLElement} target
 * @param {"media" | "text"} mode
 * @returns {Zoom}
 */
export function createZoom(frame, target, mode) {
  const [min, max] = mode === "text" ? [0.4, 5] : [1, 6];
  let scale = 1;
  const label = el("span", { class: "zoom-value", text: "100%" });
  const apply = () => {
    if (mode === "text") target.style.setProperty("--text-zoom", String(scale));
    else target.style.transform = scale === 1 ? "" : `scale(${scale})`;
    label.textContent = `${Math.round(scale * 100)}%`;
  };
  /** @param {number} factor @param {number} [x] @param {number} [y] */
  const multiply = (factor, x, y) => {
    scale = Math.min(max, Math.max(min, scale * factor));
    if (mode === "media" && x !== undefined && y !== undefined) {
      const box = target.getBoundingClientRect();
      // The origin is in the target's own, unscaled coordinates.
      const current = scale / factor || 1;
      target.style.transformOrigin = `${(x - box.left) / current}px ${(y - box.top) / current}px`;
    }
    apply();
  };
  const reset = () => {
    scale = 1;
    target.style.transformOrigin = "";
    apply();
  };
  const bar = el(
    "div",
    { class: "zoom-bar" },
    el("button", { type: "button", class: "icon-btn small", title: "Уменьшить (-)", "aria-label": "Уменьшить", text: "−", on: { click: () => multiply(zoomOutFactor) } }),
    label,
    el("button", { type: "button", class: "icon-btn small", title: "Увеличить (+)", "aria-label": "Увеличить", text: "+", on: { click: () => multiply(zoomInFactor) } }),
    el("button", { type: "button", class: "icon-btn small", title: "Сбросить (0)", "aria-label": "Сбросить", text: "1:1", on: { click: reset } }),
  );

  // Two-finger pinch: the ratio of the finger distances, around their centre.
  /** @type {Map<number, {x: number, y: number}>} */
  const pointers = new Map();
  let lastDistance = 0;
  /** @param {PointerEvent} event */
  const down = (event) => {
    if (event.pointerType !== "touch") return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    lastDistance = 0;
  };
  /** @param {PointerEvent} event */
  const move = (event) => {
    if (!pointers.has(event.pointerId)) return;
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pointers.size !== 2) return;
    const [a, b] = [...pointers.values()];
    const distance = Math.hypot(a.x - b.x, a.y - b.y);
    if (lastDistance > 0 && distance > 0) multiply(distance / lastDistance, (a.x + b.x) / 2, (a.y + b.y) / 2);
    lastDistance = distance;
    event.preventDefault();
  };
  /** @param {PointerEvent} event */
  const up = (event) => {
    pointers.delete(event.pointerId);
    lastDistance = 0;
  };
  frame.addEventListener("pointerdown", down);
  frame.addEventListener("pointermove", move);
  frame.addEventListener("pointerup", up);
  frame.addEventListener("pointercancel", up);
  apply();
  return {
    bar,
    multiply,
    reset,
    value: () => scale,
    dispose() {
      frame.removeEventListener("pointerdown", down);
      frame.removeEventListener("pointermove", move);
      frame.removeEventListener("pointerup", up);
      frame.removeEventListener("pointercancel", up);
    },
  };
}

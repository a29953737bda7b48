// The status bar: entry counts, selection, the running operation, breadcrumbs and disk usage,
// and the progress bar under it.

import { byId, clear, el } from "./dom.js";

let creepTimer = 0;
let hideTimer = 0;
let percent = 0;

/** True in the phone layout, where the bar uses its short forms. */
function phone() {
  return document.documentElement.classList.contains("zd-mobile") && window.innerWidth <= 900;
}

/**
 * Shows the counts of the listed entries and the selection.
 * @param {{entries: number, files: number, folders: number, selected: number}} counts
 */
export function showCounts({ entries, files, folders, selected }) {
  byId("status-counts").textContent = phone()
    ? `${entries} эл.`
    : `${entries} элементов · файлов: ${files} · папок: ${folders}`;
  const selection = byId("status-selection");
  selection.hidden = selected === 0;
  selection.textContent = selected === 0 ? "" : `${selected}${phone() ? " выбр." : " выделено"}`;
}

/**
 * Shows the path of the active panel as crumbs; each crumb with an action can be clicked.
 * @param {{label: string, go?: () => void}[]} crumbs
 * @param {string} text the plain form, shortened in the phone layout
 */
export function showCrumbs(crumbs, text) {
  const box = byId("status-path");
  clear(box);
  box.title = text;
  if (phone()) {
    box.textContent = text.length > 30 ? shorten(text) : text;
    return;
  }
  crumbs.forEach((crumb, index) => {
    if (index > 1) box.append(el("span", { class: "crumb-sep", text: "/" }));
    const go = crumb.go;
    box.append(
      go
        ? el("button", { type: "button", class: "crumb", text: crumb.label, on: { click: go } })
        : el("span", { class: "crumb current", text: crumb.label }),
    );
  });
}

/** @param {string} text */
function shorten(text) {
  const head = /^\[[^\]]*\]/.exec(text)?.[0] ?? "";
  return `${head}…${text.slice(text.length - Math.max(30 - head.length - 1, 4))}`;
}

/** @param {string} text e.g. "1.2 ГБ / 10 ГБ" or "удалённый ПК" */
export function showDisk(text) {
  byId("status-disk").textContent = `Диск: ${text}`;
}

/**
 * Shows a running operation with its progress bar.
 * @param {string} [text]
 * @param {boolean} [determinate] when true the bar follows statusProgress
 */
export function statusStart(text = "Обработка...", determinate = false) {
  clearTimeout(hideTimer);
  clearInterval(creepTimer);
  byId("status-op").textContent = text;
  const bar = byId("progress");
  bar.hidden = false;
  bar.classList.remove("done");
  percent = determinate ? 2 : 5;
  setBar(percent);
  if (!determinate) {
    // An operation of unknown length creeps on at random, never past 70 %.
    creepTimer = window.setInterval(() => {
      percent = Math.min(70, percent + Math.random() * 8);
      setBar(percent);
    }, 300);
  }
}

/** @param {number} value 0 to 100 */
export function statusProgress(value) {
  percent = Math.max(2, Math.min(100, value));
  setBar(percent);
}

/** Fills the bar, then hides it and clears the operation text. */
export function statusDone() {
  clearInterval(creepTimer);
  setBar(100);
  byId("progress").classList.add("done");
  byId("status-op").textContent = "";
  hideTimer = window.setTimeout(() => {
    byId("progress").hidden = true;
  }, 400);
}

/** @param {number} value */
function setBar(value) {
  const fill = byId("progress-fill");
  fill.style.width = `${value}%`;
  byId("progress").setAttribute("aria-valuenow", String(Math.round(value)));
}

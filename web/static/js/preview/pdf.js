// The PDF viewer on the served pdf.js: one page at a time on a canvas, as wide as the box times
// the zoom, with page and zoom controls and swipes. The preview panel and a viewer window each
// make their own, so both may be open; destroy() frees the document (the worker is shared).

import { el } from "../dom.js";
import { pdfLibrary } from "./libs.js";

const workerSrc = "/static/lib/pdfjs/pdf.worker.min.js";
const minZoom = 0.25;
const maxZoom = 6;
const swipeDistance = 60;


/** @type {any} */
let sharedWorker = null;

/**
 * The page's one pdf.js worker: starting a worker parses its megabyte of script, which would
 * otherwise be paid again for every PDF previewed. Documents are still destroyed one by one.
 * @param {any} lib
 */
function pdfWorker(lib) {
  if (!sharedWorker || sharedWorker.destroyed) sharedWorker = new lib.PDFWorker();
  return sharedWorker;
}

/**
 * @typedef {object} PdfViewer
 * @property {HTMLElement} element
 * @property {() => void} destroy
 * @property {() => number} page
 * @property {() => number} pages
 * @property {Promise<unknown>} ready resolves when the first page is drawn (or the failure shown)
 */

/**
 * @param {string} url the preview address
 * @param {HTMLElement | null} download a download link for the failure notes, or null
 * @returns {PdfViewer}
 */
export function createPdfViewer(url, download) {
  const canvas = el("canvas", { class: "pdf-canvas" });
  const stage = el("div", { class: "pdf-stage" }, canvas);
  const pageField = el("input", { class: "field pdf-page", type: "number", min: "1", value: "1", "aria-label": "Страница" });
  const count = el("span", { class: "pdf-count", text: "/ …" });
  const zoomLabel = el("span", { class: "zoom-value", text: "100%" });
  /** @param {string} text @param {string} label @param {() => void} action */
  const button = (text, label, action) =>
    el("button", { type: "button", class: "icon-btn small", title: label, "aria-label": label, text, on: { click: action } });
  const bar = el(
    "div",
    { class: "pdf-bar" },
    button("‹", "Предыдущая страница", () => go(current - 1)),
    pageField,
    count,
    button("›", "Следующая страница", () => go(current + 1)),
    el("span", { class: "spacer" }),
    button("−", "Уменьшить", () => setZoom(zoom * 0.8)),
    zoomLabel,
    button("+", "Увеличить", () => setZoom(zoom * 1.25)),
    el("button", { type: "button", class: "btn btn-small", text: "По ширине", on: { click: () => setZoom(1) } }),
  );
  const element = el("div", { class: "pdf-viewer" }, bar, stage);

  let destroyed = false;
  /** @type {any} */
  let doc = null;
  let current = 1;
  let zoom = 1;
  /** @type {any} */
  let renderTask = null;
  let drawQueued = false;

  /** @type {any} */
  let task = null;

  /** @param {string} text */
  function fail(text) {
    if (destroyed) return;
    element.replaceChildren(el("div", { class: "preview-note" }, el("p", { text }), download));
  }

  async function draw() {
    if (!doc || destroyed) return;
    if (renderTask) {
      // A new size or page supersedes the drawing under way.
      drawQueued = true;
      renderTask.cancel();
      return;
    }
    const page = await doc.getPage(current);
    if (destroyed) return;
    const base = page.getViewport({ scale: 1 });
    const width = Math.max(stage.clientWidth - 16, 100);
    const ratio = Math.min(window.devicePixelRatio || 1, 2);
    const scale = (width / base.width) * zoom;
    const viewport = page.getViewport({ scale: scale * ratio });
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
    canvas.style.height = `${Math.floor(viewport.height / ratio)}px`;
    const context = /** @type {CanvasRenderingContext2D} */ (canvas.getContext("2d"));
    context.fillStyle = "#fff";
    context.fillRect(0, 0, canvas.width, canvas.height);
    renderTask = page.render({ canvasContext: context, viewport, background: "#fff" });
    try {
      await renderTask.promise;
      element.dataset.drawn = String(current);
    } catch {
      // Cancelled for a newer drawing.
    } finally {
      renderTask = null;
      if (drawQueued && !destroyed) {
        drawQueued = false;
        void draw();
      }
    }
  }

  /** @param {number} page */
  function go(page) {
    if (!doc) return;
    const next = Math.min(doc.numPages, Math.max(1, Math.round(page) || 1));
    pageField.value = String(next);
    if (next === current) return;
    current = next;
    void draw();
  }

  /** @param {number} value */
  function setZoom(value) {
    zoom = Math.min(maxZoom, Math.max(minZoom, value));
    zoomLabel.textContent = `${Math.round(zoom * 100)}%`;
    void draw();
  }

  pageField.addEventListener("change", () => go(Number(pageField.value)));
  pageField.addEventListener("keydown", (event) => {
    if (event.key === "Enter") go(Number(pageField.value));
  });

  // Horizontal swipes turn pages while the page is not zoomed in.
  /** @type {{x: number, y: number} | null} */
  let swipe = null;
  stage.addEventListener("touchstart", (event) => {
    swipe = event.touches.length === 1 ? { x: event.touches[0].clientX, y: event.touches[0].clientY } : null;
  }, { passive: true });
  stage.addEventListener("touchend", (event) => {
    if (!swipe || zoom > 1.02) return;
    const touch = event.changedTouches[0];
    const dx = touch.clientX - swipe.x;
    const dy = touch.clientY - swipe.y;
    swipe = null;
    if (Math.abs(dx) > swipeDistance && Math.abs(dx) > 1.5 * Math.abs(dy)) go(current + (dx < 0 ? 1 : -1));
  });

  let lastWidth = 0;
  const resize = new ResizeObserver(() => {
    if (stage.clientWidth === lastWidth) return;
    lastWidth = stage.clientWidth;
    void draw();
  });

  /** @param {any} lib */
  function open(lib) {
    if (destroyed) return;
    if (!lib) {
      // Without pdf.js the browser's own viewer may still manage.
      element.replaceChildren(el("iframe", { class: "pdf-frame", src: url, title: "PDF" }));
      return;
    }
    lib.GlobalWorkerOptions.workerSrc = workerSrc;
    task = lib.getDocument({ url, worker: pdfWorker(lib), isEvalSupported: false, disableAutoFetch: true });
    return task.promise.then(loaded, failed);
  }

  const ready = pdfLibrary().then(open);

  /** @param {any} document */
  async function loaded(document) {
    if (destroyed) return;
    doc = document;
    count.textContent = `/ ${doc.numPages}`;
    pageField.max = String(doc.numPages);
    resize.observe(stage);
    lastWidth = stage.clientWidth;
    await draw();
  }

  /** @param {any} error */
  function failed(error) {
    if (destroyed) return;
    fail(error?.name === "PasswordException" ? "PDF защищён паролем" : "Не удалось открыть PDF");
  }

  return {
    element,
    ready,
    page: () => current,
    pages: () => doc?.numPages ?? 0,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      resize.disconnect();
      renderTask?.cancel();
      if (task) void task.destroy();
      element.remove();
    },
  };
}

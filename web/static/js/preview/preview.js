// The preview panel: what the highlighted entry shows on the right, and what opening a file
// does. Every new preview invalidates the one before it: its requests are aborted, its late
// answers dropped (each preview has a generation, and only the newest may draw), its media
// stop and its viewers are torn down.

import { apiUrl, fileParams } from "../api.js";
import { confirmDialog, toast } from "../dialogs.js";
import { byId, clear, el } from "../dom.js";
import { deviceFileUrl, joinPath } from "../device_fs.js";
import { entryTime, formatSize } from "../format.js";
import { later } from "../later.js";
import { extensionOf, settings, store } from "../settings.js";
import { state } from "../state.js";
import { createAudioPlayer, stopAudio } from "./audio.js";
import { imageViewerOpen, openImageViewer } from "./image.js";
import { editorExtensions, isHtml, isOfficeKind, officeSiteExtensions, previewKind, textPreviewSizeLimit } from "./kind.js";
import { renderOffice } from "./office.js";
import { createPdfViewer } from "./pdf.js";
import { readStart, textView } from "./text.js";
import { openViewerWindow, viewerWindowOpen } from "./window.js";
import { createZoom, zoomInFactor, zoomOutFactor } from "./zoom.js";

/** @typedef {import("../state.js").FileInfo} FileInfo */

/**
 * What other features plug in: the archive view (in the panel and in a window), the office
 * site, the editor and the panel's own navigation. The shell fills these in at start-up.
 */
export const previewHooks = {
  /** @type {((box: HTMLElement, entry: FileInfo, signal: AbortSignal) => void) | null} */
  archivePreview: null,
  /** @type {((entry: FileInfo) => void) | null} */
  openArchive: null,
  /** @type {(entry: FileInfo) => void} */
  openInOffice: () => later.office(),
  /** @type {(entry: FileInfo) => void} */
  openEditor: () => {},
  /** @type {(entry: FileInfo) => void} */
  openEntry: () => {},
  /** @type {(delta: number) => void} */
  stepFile: () => {},
  /** @type {() => void} */
  clearPreview: () => {},
};

/** The device stream address of a file of the remote folder shown. @param {string} name @param {boolean} download */
function deviceAddress(name, download) {
  const agent = /** @type {{id: string}} */ (state.agentView);
  return deviceFileUrl(agent.id, joinPath(state.currentDir, name), download);
}

/** The preview address of a file of the folder shown. @param {string} name */
export function previewAddress(name) {
  if (state.agentView) return deviceAddress(name, false);
  return apiUrl("/api/files/view", fileParams({ sub_dir: state.currentDir, name, preview: "true" }));
}

/** The download address of a file of the folder shown. @param {string} name */
export function downloadAddress(name) {
  if (state.agentView) return deviceAddress(name, true);
  return apiUrl("/api/files/view", fileParams({ sub_dir: state.currentDir, name }));
}

/** A "Скачать" link, or null without the download right. @param {FileInfo} entry */
export function downloadLink(entry, className = "btn btn-small") {
  if (!state.shareCanDownload) return null;
  return el("a", { class: className, href: downloadAddress(entry.name), download: entry.name, text: "Скачать" });
}

/** Pictures that the server previews as their source text are shown from the plain address. @param {FileInfo} entry */
function imageAddress(entry) {
  return extensionOf(entry.name) === "svg" && !state.agentView ? downloadAddress(entry.name) : previewAddress(entry.name);
}

// --- The current preview -------------------------------------------------------------------------

const current = {
  generation: 0,
  /** @type {AbortController | null} */
  abort: null,
  /** @type {(() => void)[]} */
  teardown: [],
  /** @type {import("./zoom.js").Zoom | null} */
  zoom: null,
  /** @type {{toggle: () => void} | null} */
  audio: null,
  /** @type {FileInfo | null} */
  entry: null,
  /** The folder and owner the entry belongs to. */
  dir: "",
  /** @type {string | null} */
  owner: null,
};

/** Ends the preview shown: aborts, stops and tears down what it started. */
function endPreview() {
  current.generation++;
  current.abort?.abort();
  current.abort = null;
  for (const step of current.teardown.splice(0)) step();
  current.zoom = null;
  current.audio = null;
  current.entry = null;
  stopAudio();
}

/** The generation of the preview now shown; older ones may no longer draw. */
export function previewGeneration() {
  return current.generation;
}

/**
 * Shows an entry in the preview panel (or the empty panel for none).
 * @param {FileInfo | undefined} entry
 */
export function showPreview(entry) {
  // A second click on the entry shown (the first half of a double click, say) keeps its preview.
  const shown = current.entry;
  if (entry && shown && current.dir === state.currentDir && current.owner === state.adminViewUser &&
      shown.name === entry.name && shown.size === entry.size && shown.mod_time === entry.mod_time) {
    return;
  }
  endPreview();
  const box = byId("preview-body");
  clear(box);
  delete box.dataset.kind;
  // In the overlay layout the panel covers the list while it shows a file.
  document.documentElement.classList.toggle("preview-shown", Boolean(entry && !entry.is_dir && !entry.virtual));
  if (!entry) {
    box.append(
      el(
        "div",
        { class: "preview-empty" },
        el("div", { class: "preview-empty-icon" }),
        el("p", { text: "Выберите файл в левой панели" }),
        el("p", { class: "muted preview-keys", text: "↑ ↓ — навигация, Enter — открыть" }),
      ),
    );
    return;
  }
  current.entry = entry;
  current.dir = state.currentDir;
  current.owner = state.adminViewUser;
  const generation = current.generation;
  const abort = new AbortController();
  current.abort = abort;
  const alive = () => generation === current.generation;

  if (entry.name === "__office__") {
    box.append(
      infoCard("Офис", "Документы из подключённых каталогов менеджера", [
        el("button", { type: "button", class: "btn btn-primary", text: "Открыть офис", on: { click: () => previewHooks.openEntry(entry) } }),
      ]),
    );
    return;
  }
  if (entry.name.startsWith("__share__:")) {
    const info = /** @type {any} */ (entry);
    const parts = entry.name.split(":");
    const rights = info.rights ?? [info.can_read !== false && "чтение", info.can_download && "скачивание", info.can_write && "запись"].filter(Boolean).join(", ");
    box.append(
      infoCard(entry.label ?? parts.slice(2).join(":"), null, [
        el("p", { text: `Предоставил: ${info.owner ?? parts[1] ?? ""}` }),
        rights ? el("p", { text: `Права: ${rights}` }) : null,
        el("button", { type: "button", class: "btn btn-primary", text: "Открыть", on: { click: () => previewHooks.openEntry(entry) } }),
      ]),
    );
    return;
  }
  if (entry.virtual) {
    box.append(infoCard(entry.label ?? entry.name, null, [el("button", { type: "button", class: "btn btn-primary", text: "Открыть", on: { click: () => previewHooks.openEntry(entry) } })]));
    return;
  }
  if (entry.is_dir) {
    box.append(
      infoCard(entry.name, `Папка · ${entryTime(entry)}`, [
        el("p", { class: "muted", text: "Двойной клик — открыть" }),
        el("button", { type: "button", class: "btn", text: "Открыть", on: { click: () => previewHooks.openEntry(entry) } }),
      ]),
    );
    return;
  }

  let kind = previewKind(entry.name);
  // An SVG picture comes only from the plain address; without the download right its source is shown.
  if (kind === "image" && extensionOf(entry.name) === "svg" && !state.shareCanDownload) kind = "text";
  const html = isHtml(entry.name);
  const pageMode = html && settings.htmlViewMode() === "page";
  const frame = el("div", { class: `preview-frame kind-${kind}` });
  const header = previewHeader(entry, kind, html);
  box.append(header, frame);
  box.dataset.kind = kind;

  if (kind === "archive" && !state.agentView && previewHooks.archivePreview) {
    previewHooks.archivePreview(frame, entry, abort.signal);
    return;
  }
  if (kind === "image") {
    const image = el("img", { class: "preview-image", src: imageAddress(entry), alt: entry.name, draggable: "false" });
    image.addEventListener("error", () => alive() && frame.replaceChildren(failure("Не удалось показать файл", "изображение не загрузилось", entry)));
    const holder = el("div", { class: "zoom-target" }, image);
    frame.append(holder);
    attachZoom(header, frame, holder, "media");
    return;
  }
  if (kind === "video") {
    const video = el("video", { class: "preview-video", src: previewAddress(entry.name), controls: true, autoplay: true, playsinline: true });
    current.teardown.push(() => {
      video.pause();
      video.removeAttribute("src");
      video.load();
    });
    const holder = el("div", { class: "zoom-target" }, video);
    frame.append(holder);
    attachZoom(header, frame, holder, "media");
    return;
  }
  if (kind === "audio") {
    header.classList.add("audio-mode");
    const tracks = state.currentFiles.filter((f) => !f.is_dir && !f.virtual && previewKind(f.name) === "audio");
    const list = tracks.length ? tracks : [entry];
    const player = createAudioPlayer(
      list.map((f) => ({ name: f.name, size: f.size, url: previewAddress(f.name) })),
      Math.max(0, list.findIndex((f) => f.name === entry.name)),
    );
    current.audio = player;
    current.teardown.push(player.dispose);
    frame.append(player.element);
    return;
  }
  if (pageMode) {
    frame.append(el("iframe", { class: "preview-page", src: previewAddress(entry.name), sandbox: "allow-scripts allow-forms", referrerpolicy: "no-referrer", title: entry.name }));
    return;
  }
  if (kind === "pdf") {
    const viewer = createPdfViewer(previewAddress(entry.name), downloadLink(entry));
    current.teardown.push(viewer.destroy);
    frame.append(viewer.element);
    return;
  }
  if (isOfficeKind(kind)) {
    frame.append(loading("Чтение файла…"));
    renderOffice(/** @type {"docx" | "xlsx" | "pptx"} */ (kind), previewAddress(entry.name), abort.signal).then(
      (view) => alive() && frame.replaceChildren(view),
      () => {},
    );
    return;
  }
  if (entry.size > textPreviewSizeLimit) {
    frame.append(el("div", { class: "preview-note" }, el("p", { text: `Файл слишком большой для предпросмотра · ${formatSize(entry.size)}` }), downloadLink(entry)));
    return;
  }
  frame.append(loading("Чтение файла…"));
  readStart(previewAddress(entry.name), abort.signal).then(
    ({ bytes }) => {
      if (!alive()) return;
      const view = textView(entry, bytes, downloadLink(entry));
      const holder = el("div", { class: "zoom-target text-zoom" }, view);
      frame.replaceChildren(holder);
      if (view.tagName === "PRE") attachZoom(header, frame, holder, "text");
    },
    (error) => {
      if (!alive()) return;
      frame.replaceChildren(failure("Не удалось показать файл", error.message, entry));
    },
  );
}

/** @param {string} text */
function loading(text) {
  return el("div", { class: "preview-loading" }, el("span", { class: "spinner" }), el("span", { text }));
}

/** @param {string} title @param {string} detail @param {FileInfo} entry */
function failure(title, detail, entry) {
  return el("div", { class: "preview-note" }, el("p", { text: title }), el("p", { class: "muted", text: detail }), downloadLink(entry));
}

/** @param {string} title @param {string | null} subtitle @param {(HTMLElement | null)[]} body */
function infoCard(title, subtitle, body) {
  return el(
    "div",
    { class: "preview-card info-card" },
    el("h3", { class: "preview-name", text: title }),
    subtitle ? el("p", { class: "muted", text: subtitle }) : null,
    body,
  );
}

/**
 * The header of a file's preview: name, size and time, the actions, previous and next, and the
 * HTML switch.
 * @param {FileInfo} entry @param {import("./kind.js").PreviewKind} kind @param {boolean} html
 */
function previewHeader(entry, kind, html) {
  const files = state.currentFiles.filter((f) => !f.is_dir && !f.virtual);
  const position = files.findIndex((f) => f.name === entry.name) + 1;
  const ext = extensionOf(entry.name);
  /** @param {string} text @param {string} title @param {() => void} action @param {string} [extra] */
  const button = (text, title, action, extra = "") =>
    el("button", { type: "button", class: `btn btn-small ${extra}`.trim(), title, text, on: { click: action } });
  const actions = el(
    "div",
    { class: "preview-actions" },
    button("‹", "Предыдущий файл (←)", () => previewHooks.stepFile(-1), "nav-prev"),
    el("span", { class: "preview-counter", text: `${position} / ${files.length}` }),
    button("›", "Следующий файл (→)", () => previewHooks.stepFile(1), "nav-next"),
    el("span", { class: "spacer" }),
    html
      ? el(
          "div",
          { class: "segmented", role: "group", "aria-label": "Вид HTML" },
          ["text", "page"].map((mode) =>
            el("button", {
              type: "button",
              class: settings.htmlViewMode() === mode ? "on" : "",
              "aria-pressed": String(settings.htmlViewMode() === mode),
              text: mode === "text" ? "Текст" : "Страница",
              on: { click: () => { store("htmlViewMode", mode); endPreview(); showPreview(entry); } },
            }),
          ),
        )
      : null,
    kind === "image"
      ? el("button", { type: "button", class: "btn btn-small preview-full", title: "Во весь экран", "aria-label": "Во весь экран", on: { click: () => openImageViewer(imageAddress(entry), entry.name) } }, el("span", { class: "i i-expand" }))
      : null,
    officeSiteExtensions.includes(ext) && !state.agentView ? button("В офисе", "Открыть в офисе", () => previewHooks.openInOffice(entry), "hide-audio") : null,
    button("Открыть", "Открыть (Enter)", () => openFile(entry), "hide-audio"),
    downloadLink(entry, "btn btn-small hide-audio"),
  );
  return el(
    "header",
    { class: "preview-head" },
    el(
      "div",
      { class: "preview-title" },
      el("h3", { class: "preview-name", title: entry.name, text: entry.name }),
      el("span", { class: "muted", text: `${formatSize(entry.size)} · ${entryTime(entry)}` }),
      el("button", { type: "button", class: "icon-btn small preview-close", title: "Закрыть (Esc)", "aria-label": "Закрыть", on: { click: () => previewHooks.clearPreview() } }, el("span", { class: "i i-close" })),
    ),
    actions,
  );
}

/**
 * @param {HTMLElement} header @param {HTMLElement} frame @param {HTMLElement} target
 * @param {"media" | "text"} mode
 */
function attachZoom(header, frame, target, mode) {
  const zoom = createZoom(frame, target, mode);
  current.zoom = zoom;
  current.teardown.push(zoom.dispose);
  const spacer = header.querySelector(".preview-actions .spacer");
  if (spacer) spacer.before(zoom.bar);
  else header.append(zoom.bar);
}

/**
 * The preview's own keys: zoom ("+", "=", "-", "_", "0") and Space for the player. True when
 * the key was taken.
 * @param {KeyboardEvent} event
 */
export function previewKey(event) {
  if (viewerWindowOpen() || imageViewerOpen()) return false;
  if (current.zoom) {
    if (event.key === "+" || event.key === "=") current.zoom.multiply(zoomInFactor);
    else if (event.key === "-" || event.key === "_") current.zoom.multiply(zoomOutFactor);
    else if (event.key === "0") current.zoom.reset();
    else return false;
    event.preventDefault();
    return true;
  }
  if (current.audio && event.key === " ") {
    event.preventDefault();
    current.audio.toggle();
    return true;
  }
  return false;
}

// --- Opening a file --------------------------------------------------------------------------------

/** @param {FileInfo} entry */
function download(entry) {
  if (!state.shareCanDownload) {
    toast("Скачивание запрещено для этого каталога", "warning");
    return;
  }
  const link = el("a", { href: downloadAddress(entry.name), download: entry.name });
  document.body.append(link);
  link.click();
  link.remove();
}

/**
 * Opens a file as a double click does: media, PDF and office documents in the viewer window,
 * text in the editor, other office files in the office site; anything else may be downloaded.
 * @param {FileInfo} entry
 */
export function openFile(entry) {
  const kind = previewKind(entry.name);
  const ext = extensionOf(entry.name);
  const title = `Просмотр: ${entry.name}`;
  // A remote device's files: media and PDF in the viewer, text read-only, the rest downloaded.
  const deviceText = state.agentView && editorExtensions.includes(ext) && !isHtml(entry.name);
  if (state.agentView && !["image", "video", "audio", "pdf"].includes(kind) && !deviceText) return download(entry);
  if (kind === "archive" && previewHooks.openArchive) return previewHooks.openArchive(entry);
  if (kind === "image" || kind === "video" || kind === "audio") {
    const url = kind === "image" ? imageAddress(entry) : previewAddress(entry.name);
    const media =
      kind === "image"
        ? el("img", { class: "viewer-image", src: url, alt: entry.name })
        : kind === "video"
          ? el("video", { class: "viewer-video", src: url, controls: true, autoplay: true, playsinline: true })
          : el("audio", { class: "viewer-audio", src: url, controls: true, autoplay: true });
    stopAudio();
    openViewerWindow({
      title,
      content: media,
      actions: [downloadLink(entry)],
      kind: `viewer-${kind}`,
      teardown: () => {
        if (media instanceof HTMLMediaElement) {
          media.pause();
          media.removeAttribute("src");
          media.load();
        }
      },
    });
    return;
  }
  if (kind === "pdf") {
    const viewer = createPdfViewer(previewAddress(entry.name), downloadLink(entry));
    openViewerWindow({ title, content: viewer.element, actions: [downloadLink(entry)], kind: "viewer-pdf", teardown: viewer.destroy });
    return;
  }
  if (isOfficeKind(kind)) {
    const abort = new AbortController();
    const content = el("div", { class: "viewer-office" }, loading("Чтение файла…"));
    openViewerWindow({
      title,
      content,
      actions: [
        state.agentView ? null : el("button", { type: "button", class: "btn btn-small", text: "В офисе", on: { click: () => previewHooks.openInOffice(entry) } }),
        downloadLink(entry),
      ],
      kind: "viewer-office",
      teardown: () => abort.abort(),
    });
    renderOffice(/** @type {"docx" | "xlsx" | "pptx"} */ (kind), previewAddress(entry.name), abort.signal).then(
      (view) => content.replaceChildren(view),
      () => {},
    );
    return;
  }
  if (editorExtensions.includes(ext)) {
    if (deviceText) {
      // Remote folders are shown read-only: the start of the file as text.
      const abort = new AbortController();
      const content = el("div", { class: "viewer-text" }, loading("Чтение файла…"));
      openViewerWindow({ title, content, actions: [downloadLink(entry)], teardown: () => abort.abort() });
      readStart(previewAddress(entry.name), abort.signal).then(
        ({ bytes }) => content.replaceChildren(textView(entry, bytes, null)),
        (error) => content.replaceChildren(failure("Не удалось показать файл", error.message, entry)),
      );
      return;
    }
    return previewHooks.openEditor(entry);
  }
  if (officeSiteExtensions.includes(ext)) return previewHooks.openInOffice(entry);
  void confirmDialog(`Файл "${entry.name}" нельзя просмотреть. Скачать?`, { okText: "Скачать" }).then((yes) => {
    if (yes) download(entry);
  });
}

/** The entry whose preview is shown, or null. */
export function previewedEntry() {
  return current.entry;
}

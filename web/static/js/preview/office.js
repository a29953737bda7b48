// A light rendering of DOCX, XLSX and PPTX packages on the served JSZip: the text of the
// paragraphs, the cells of the sheets and the text of the slides, without their formatting.

import { el } from "../dom.js";

const libreOfficeHint = "Полноценный просмотр возможен после установки LibreOffice на сервер.";
const mainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const sheetNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const drawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";

/** @returns {any} */
function zipLibrary() {
  return /** @type {any} */ (window).JSZip ?? null;
}

/** @param {string} text */
function parseXml(text) {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0) throw new Error("повреждённый XML");
  return doc;
}

/**
 * The parts whose names match `pattern` (one number captured), in numeric order.
 * @param {any} zip @param {RegExp} pattern
 * @returns {{number: number, file: any}[]}
 */
function numberedParts(zip, pattern) {
  /** @type {{number: number, file: any}[]} */
  const parts = [];
  zip.forEach((/** @type {string} */ path, /** @type {any} */ file) => {
    const match = pattern.exec(path);
    if (match) parts.push({ number: Number(match[1]), file });
  });
  return parts.sort((a, b) => a.number - b.number);
}

/** @param {any} zip */
async function renderDocx(zip) {
  const part = zip.file("word/document.xml");
  const body = part ? parseXml(await part.async("string")).getElementsByTagNameNS(mainNs, "body")[0] : null;
  if (!body) throw new Error("Не удалось найти содержимое документа");
  const out = el("article", { class: "office-doc" });
  for (const paragraph of body.getElementsByTagNameNS(mainNs, "p")) {
    let text = "";
    let breaks = false;
    for (const node of paragraph.getElementsByTagNameNS(mainNs, "*")) {
      if (node.localName === "t") text += node.textContent ?? "";
      else if (node.localName === "tab") text += "\t";
      else if (node.localName === "br" || node.localName === "cr") {
        text += "\n";
        breaks = true;
      }
    }
    if (!text && !breaks) continue;
    const style = (paragraph.getElementsByTagNameNS(mainNs, "pStyle")[0]?.getAttributeNS(mainNs, "val") ?? "").toLowerCase();
    const level = style.includes("title") || style.includes("heading1") ? 1 : /heading([2-4])/.exec(style)?.[1];
    const tag = level ? /** @type {"h1" | "h2" | "h3" | "h4"} */ (`h${level}`) : "p";
    out.append(el(tag, { text }));
  }
  out.append(el("p", { class: "office-note", text: "Предпросмотр docx · установите LibreOffice для полного форматирования" }));
  return out;
}

/** The zero-based column of a cell reference ("C7" → 2). @param {string} ref */
function columnOf(ref) {
  let column = 0;
  for (const c of ref) {
    if (c < "A" || c > "Z") break;
    column = column * 26 + (c.charCodeAt(0) - 64);
  }
  return column - 1;
}

/** @param {Element} node */
function runsText(node) {
  let text = "";
  for (const t of node.getElementsByTagNameNS(sheetNs, "t")) text += t.textContent ?? "";
  return text;
}

/** @param {Element} cell @param {string[]} shared */
function cellText(cell, shared) {
  const type = cell.getAttribute("t");
  const value = cell.getElementsByTagNameNS(sheetNs, "v")[0]?.textContent ?? "";
  if (type === "s") return shared[Number(value)] ?? "";
  if (type === "inlineStr") {
    const inline = cell.getElementsByTagNameNS(sheetNs, "is")[0];
    return inline ? runsText(inline) : "";
  }
  if (type === "str" || type === "e" || type === "b") return value;
  if (value === "") return "";
  const number = Number(value);
  return Number.isFinite(number) ? String(number) : value;
}

/** @param {any} zip */
async function renderXlsx(zip) {
  /** @type {string[]} */
  const shared = [];
  const strings = zip.file("xl/sharedStrings.xml");
  if (strings) {
    for (const item of parseXml(await strings.async("string")).getElementsByTagNameNS(sheetNs, "si")) shared.push(runsText(item));
  }
  const sheets = numberedParts(zip, /^xl\/worksheets\/sheet(\d+)\.xml$/);
  if (sheets.length === 0) throw new Error("Не удалось найти листы таблицы");
  const out = el("div", { class: "office-sheets" });
  for (const sheet of sheets) {
    const doc = parseXml(await sheet.file.async("string"));
    const table = el("table", { class: "office-table" });
    const body = el("tbody");
    for (const row of doc.getElementsByTagNameNS(sheetNs, "row")) {
      /** @type {string[]} */
      const cells = [];
      let next = 0;
      for (const cell of row.getElementsByTagNameNS(sheetNs, "c")) {
        const ref = cell.getAttribute("r");
        const column = ref ? columnOf(ref) : next;
        while (cells.length < column) cells.push("");
        cells[column] = cellText(cell, shared);
        next = column + 1;
      }
      body.append(el("tr", {}, cells.map((text) => el("td", { text }))));
    }
    table.append(body);
    out.append(el("h3", { class: "office-sheet-title", text: `Лист ${sheet.number}` }), el("div", { class: "office-table-box" }, table));
  }
  return out;
}

/** @param {any} zip */
async function renderPptx(zip) {
  const slides = numberedParts(zip, /^ppt\/slides\/slide(\d+)\.xml$/);
  if (slides.length === 0) throw new Error("Не удалось найти слайды");
  const out = el("div", { class: "office-slides" });
  for (const slide of slides) {
    const doc = parseXml(await slide.file.async("string"));
    const lines = [];
    for (const paragraph of doc.getElementsByTagNameNS(drawingNs, "p")) {
      let text = "";
      for (const t of paragraph.getElementsByTagNameNS(drawingNs, "t")) text += t.textContent ?? "";
      if (text.trim()) lines.push(text);
    }
    out.append(
      el(
        "section",
        { class: "office-slide" },
        el("span", { class: "office-slide-number", text: String(slide.number) }),
        lines.length ? lines.map((text) => el("p", { text })) : el("p", { class: "muted", text: "Слайд без текста (графика)" }),
      ),
    );
  }
  return out;
}

const renderers = { docx: renderDocx, xlsx: renderXlsx, pptx: renderPptx };

/**
 * Fetches a package and renders it; failures come back as a note with the reason.
 * @param {"docx" | "xlsx" | "pptx"} kind
 * @param {string} url the preview address
 * @param {AbortSignal} signal
 * @returns {Promise<HTMLElement>}
 */
export async function renderOffice(kind, url, signal) {
  const JSZip = zipLibrary();
  if (!JSZip) {
    return el("div", { class: "preview-note" }, el("p", { text: "Библиотека JSZip не загрузилась (нет сети). Установите LibreOffice для полноценного просмотра." }));
  }
  try {
    const response = await fetch(url, { signal });
    if (!response.ok) throw new Error((await response.text()).trim() || `HTTP ${response.status}`);
    const data = await response.arrayBuffer();
    let zip;
    try {
      zip = await JSZip.loadAsync(data);
    } catch (error) {
      throw new Error(`${/** @type {Error} */ (error).message} — файл повреждён`);
    }
    return el("div", { class: "office-view" }, await renderers[kind](zip));
  } catch (error) {
    if (signal.aborted) throw error;
    return el(
      "div",
      { class: "preview-note" },
      el("p", { text: /** @type {Error} */ (error).message }),
      el("p", { class: "muted", text: libreOfficeHint }),
    );
  }
}

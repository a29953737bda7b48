// A light rendering of DOCX, XLSX and PPTX packages on the served JSZip: the text of the
// paragraphs, the cells of the sheets and the text of the slides, without their formatting.

import { el } from "../dom.js";
import { zipLibrary } from "./libs.js";

const libreOfficeHint = "Полноценный просмотр возможен после установки LibreOffice на сервер.";
const mainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const drawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";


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

// Sheets are read by scanning their text rather than through DOMParser: a 5 MB package
// unpacks to tens of megabytes of XML, whose document tree alone takes many seconds to build.

const entities = /** @type {Record<string, string>} */ ({ lt: "<", gt: ">", amp: "&", quot: '"', apos: "'" });

/** @param {string} text */
function unescapeXml(text) {
  if (!text.includes("&")) return text;
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, name) => {
    if (name[0] !== "#") return entities[name] ?? whole;
    const code = name[1] === "x" ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return Number.isFinite(code) ? String.fromCodePoint(code) : whole;
  });
}

/** The text of the <t> elements of a fragment, phonetic runs left out. @param {string} xml */
function runsText(xml) {
  let text = "";
  const plain = xml.replace(/<(?:\w+:)?rPh\b[\s\S]*?<\/(?:\w+:)?rPh>/g, "");
  for (const match of plain.matchAll(/<(?:\w+:)?t(?:\s[^>]*)?>([^<]*)<\/(?:\w+:)?t>/g)) text += match[1];
  return unescapeXml(text);
}

/** @param {string} attributes @param {string} name */
function attribute(attributes, name) {
  return new RegExp(`(?:^|\\s)${name}="([^"]*)"`).exec(attributes)?.[1] ?? null;
}

/** @param {string} attributes @param {string} inner @param {string[]} shared */
function cellText(attributes, inner, shared) {
  const type = attribute(attributes, "t");
  const raw = /<(?:\w+:)?v>([^<]*)<\/(?:\w+:)?v>/.exec(inner)?.[1] ?? "";
  if (type === "s") return shared[Number(raw)] ?? "";
  if (type === "inlineStr") return runsText(inner);
  const value = unescapeXml(raw);
  if (type === "str" || type === "e" || type === "b" || value === "") return value;
  const number = Number(value);
  return Number.isFinite(number) ? String(number) : value;
}

const maxColumns = 1024;

/**
 * The rows of a worksheet part, read as they are asked for: each an array of cell texts placed
 * by the cells' references. Only the rows drawn are ever scanned.
 * @param {string} xml @param {string[]} shared
 * @returns {Generator<string[]>}
 */
export function* sheetRows(xml, shared) {
  const rowPattern = /<(?:\w+:)?row\b[^>]*?(?:\/>|>([\s\S]*?)<\/(?:\w+:)?row>)/g;
  const cellPattern = /<(?:\w+:)?c\b([^>]*?)(?:\/>|>([\s\S]*?)<\/(?:\w+:)?c>)/g;
  for (const row of xml.matchAll(rowPattern)) {
    /** @type {string[]} */
    const cells = [];
    let next = 0;
    for (const cell of (row[1] ?? "").matchAll(cellPattern)) {
      const ref = attribute(cell[1], "r");
      const column = ref ? columnOf(ref) : next;
      // A reference far to the right would pad the row with thousands of empty cells.
      if (column >= maxColumns) continue;
      while (cells.length < column) cells.push("");
      cells[column] = cellText(cell[1], cell[2] ?? "", shared);
      next = column + 1;
    }
    yield cells;
  }
}

/** How many rows a worksheet part holds, counted without reading them. @param {string} xml */
function countRows(xml) {
  // Markup inside text is always escaped, so every "<row" opens a row.
  return (xml.match(/<(?:\w+:)?row[\s>/]/g) ?? []).length;
}

/** @param {any} zip */
async function renderXlsx(zip) {
  const strings = zip.file("xl/sharedStrings.xml");
  const sharedXml = strings ? await strings.async("string") : "";
  const shared = [...sharedXml.matchAll(/<(?:\w+:)?si\b[^>]*>([\s\S]*?)<\/(?:\w+:)?si>/g)].map((m) => runsText(m[1]));
  const sheets = numberedParts(zip, /^xl\/worksheets\/sheet(\d+)\.xml$/);
  if (sheets.length === 0) throw new Error("Не удалось найти листы таблицы");
  const out = el("div", { class: "office-sheets" });
  for (const sheet of sheets) {
    const xml = await sheet.file.async("string");
    out.append(el("h3", { class: "office-sheet-title", text: `Лист ${sheet.number}` }), sheetTable(sheetRows(xml, shared), countRows(xml)));
  }
  return out;
}

// Rows drawn at once: a sheet of a hundred thousand rows would otherwise take seconds to lay
// out and hold a million elements; the rest comes on request.
const rowsPerStep = 1000;

/**
 * A sheet's table, drawn a step of rows at a time.
 * @param {Generator<string[]>} rows @param {number} total
 */
function sheetTable(rows, total) {
  const body = el("tbody");
  const more = el("button", { type: "button", class: "btn btn-small office-more" });
  let drawn = 0;
  const drawStep = () => {
    const fragment = document.createDocumentFragment();
    let done = false;
    for (let step = 0; step < rowsPerStep; step++) {
      const row = rows.next();
      if (row.done) {
        done = true;
        break;
      }
      fragment.append(el("tr", {}, row.value.map((text) => el("td", { text }))));
      drawn++;
    }
    body.append(fragment);
    const left = Math.max(0, total - drawn);
    more.hidden = done || left === 0;
    more.textContent = `Показать ещё ${Math.min(rowsPerStep, left)} строк (показано ${drawn} из ${total})`;
  };
  more.addEventListener("click", drawStep);
  drawStep();
  return el("div", { class: "office-sheet" }, el("div", { class: "office-table-box" }, el("table", { class: "office-table" }, body)), more);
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
  const JSZip = await zipLibrary();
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

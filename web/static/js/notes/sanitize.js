// Cleaning of note HTML. Every note body comes from the server as untrusted HTML; it is run
// through the maintained sanitizer (DOMPurify, served from the static tree and loaded when the
// notes panel first opens) configured to the tags and attributes notes may hold, then the
// pictures of other sites are turned into picture links so that no page ever loads them from
// their own host. The result is a fragment of an inert document: appending it to the page is
// the first moment anything in it can load.

const allowedTags = [
  "a", "b", "strong", "i", "em", "u", "s", "strike", "del", "sub", "sup", "span", "font", "br", "p",
  "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "pre", "code", "img", "hr",
  "table", "thead", "tbody", "tfoot", "tr", "td", "th",
];

// Dropped together with everything inside them; any other unknown element gives way to its
// cleaned children.
const droppedWithContent = [
  "script", "style", "iframe", "object", "embed", "link", "meta", "base", "form", "input", "button",
  "textarea", "select", "svg", "math", "noscript", "template", "canvas", "video", "audio", "head",
  "title",
];

const allowedStyles = new Set([
  "color", "background-color", "text-align", "font-weight", "font-style", "text-decoration", "width",
  "height", "float", "margin", "margin-top", "margin-right", "margin-bottom", "margin-left", "padding",
  "border", "border-color", "border-width", "border-style", "font-size", "line-height",
  "vertical-align", "clear", "display",
]);

/** @type {Record<string, string[]>} attributes beyond "style" and "class", per tag */
const tagAttributes = {
  A: ["href", "title", "target", "rel"],
  IMG: ["src", "alt", "width", "height"],
  TD: ["colspan", "rowspan"],
  TH: ["colspan", "rowspan"],
  FONT: ["color"],
};

/** @type {any} */
let purifier = null;
/** @type {Promise<void> | null} */
let loading = null;

/** Loads the sanitizer once; every other function here needs it loaded. */
export function loadSanitizer() {
  if (purifier) return Promise.resolve();
  loading ??= new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = "/static/lib/dompurify/purify.min.js";
    script.onload = () => {
      purifier = /** @type {any} */ (window).DOMPurify;
      installHooks(purifier);
      resolve();
    };
    script.onerror = () => {
      loading = null;
      reject(new Error("Не удалось загрузить модуль очистки HTML"));
    };
    document.head.append(script);
  });
  return loading;
}

/** True once loadSanitizer has finished. */
export function sanitizerReady() {
  return purifier !== null;
}

/**
 * An address as notes keep it: starting, once control characters and blanks are gone, with
 * http(s), mailto, "/", "#" or (pictures only) a data image, and never with javascript.
 * @param {string} value
 * @param {boolean} picture
 */
export function safeAddress(value, picture) {
  // eslint-disable-next-line no-control-regex
  const bare = value.replace(/[\u0000-\u0020\u007f-\u009f]/g, "").toLowerCase();
  if (bare.startsWith("javascript:")) return false;
  if (picture && bare.startsWith("data:image/")) return true;
  return ["http://", "https://", "mailto:", "/", "#"].some((prefix) => bare.startsWith(prefix));
}

/** The declarations of a style attribute that notes may keep, as text. @param {string} text */
export function cleanStyle(text) {
  const kept = [];
  for (const declaration of text.split(";")) {
    const colon = declaration.indexOf(":");
    if (colon < 0) continue;
    const name = declaration.slice(0, colon).trim().toLowerCase();
    const value = declaration.slice(colon + 1).trim();
    const lower = value.toLowerCase().replace(/\s+/g, "");
    if (!allowedStyles.has(name) || !value) continue;
    if (["url(", "expression", "javascript:", "@import", "\\"].some((bad) => lower.includes(bad))) continue;
    kept.push(`${name}: ${value}`);
  }
  return kept.join("; ");
}

/** @param {any} dompurify */
function installHooks(dompurify) {
  dompurify.addHook("uponSanitizeAttribute", (/** @type {Element} */ node, /** @type {any} */ data) => {
    const name = data.attrName;
    if (name === "style") {
      data.attrValue = cleanStyle(data.attrValue);
      data.keepAttr = data.attrValue !== "";
      return;
    }
    if (name === "class") {
      data.attrValue = data.attrValue
        .split(/\s+/)
        .filter((/** @type {string} */ c) => c.startsWith("zd-") || c === "done")
        .join(" ");
      data.keepAttr = data.attrValue !== "";
      return;
    }
    if (!(tagAttributes[node.nodeName] ?? []).includes(name)) {
      data.keepAttr = false;
      return;
    }
    if (name === "href" || name === "src") {
      data.keepAttr = safeAddress(data.attrValue, node.nodeName === "IMG");
      // The sanitizer's own address check would refuse data images on links only; ours decides.
      if (data.keepAttr) data.forceKeepAttr = true;
    }
  });
  dompurify.addHook("afterSanitizeAttributes", (/** @type {Element} */ node) => {
    if (node.nodeName === "A") {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener");
    } else if (node.nodeName === "IMG") {
      node.classList.add("zd-note-img");
    }
  });
}

/** True for an address of another site (http or https). @param {string} address */
export function outsideAddress(address) {
  return /^\s*https?:\/\//i.test(address);
}

/**
 * The text of a picture link: the alternative text, or the host without "www.", "/" and the
 * file name (cut to 29 characters and "…" when longer than 32).
 * @param {string} address
 * @param {string} alt
 */
export function pictureLabel(address, alt) {
  if (alt.trim()) return alt.trim();
  let host = "";
  let file = "";
  try {
    const url = new URL(address, location.origin);
    host = url.host.replace(/^www\./i, "");
    const named = url.searchParams.get("name");
    file = decodeURIComponent(url.pathname.split("/").filter(Boolean).pop() ?? "");
    // A preview address of this server names its file in the query.
    if (url.origin === location.origin && named) file = named;
  } catch {
    file = address;
  }
  if ([...file].length > 32) file = `${[...file].slice(0, 29).join("")}…`;
  return `${host}/${file}`;
}

/**
 * A picture link element in the document of `owner`.
 * @param {Document} doc
 * @param {string} address
 * @param {string} alt
 * @param {string} style
 */
export function pictureLink(doc, address, alt, style) {
  const link = doc.createElement("a");
  link.className = "zd-note-imglink";
  link.setAttribute("href", address);
  link.setAttribute("target", "_blank");
  link.setAttribute("rel", "noopener");
  if (style) link.setAttribute("style", style);
  link.textContent = `🖼 ${pictureLabel(address, alt)}`;
  return link;
}

/**
 * Cleans note HTML into a fragment of an inert document: only the allowed tags and attributes,
 * and every picture of another site as a picture link.
 * @param {string} html
 * @returns {DocumentFragment}
 */
export function cleanNoteHtml(html) {
  if (!purifier) throw new Error("sanitizer not loaded");
  /** @type {DocumentFragment} */
  const fragment = purifier.sanitize(html, {
    ALLOWED_TAGS: allowedTags,
    ALLOWED_ATTR: ["href", "title", "target", "rel", "style", "class", "src", "alt", "width", "height", "colspan", "rowspan", "color"],
    FORBID_CONTENTS: droppedWithContent,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  });
  for (const img of fragment.querySelectorAll("img")) {
    const src = img.getAttribute("src") ?? "";
    if (!outsideAddress(src)) continue;
    const doc = /** @type {Document} */ (img.ownerDocument);
    img.replaceWith(pictureLink(doc, src, img.getAttribute("alt") ?? "", img.getAttribute("style") ?? ""));
  }
  return fragment;
}

/** The address a picture link is shown from: other sites through the image proxy. @param {string} address */
export function pictureSource(address) {
  return outsideAddress(address) ? `/api/notes/image-proxy?url=${encodeURIComponent(address.trim())}` : address;
}

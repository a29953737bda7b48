// The browser libraries of the viewers and the editor (pdf.js, JSZip, CodeMirror with its
// add-ons and modes), loaded from the embedded tree the first time a viewer needs them, so that
// the shell's first paint does not wait for half a megabyte of scripts nobody may use.

/** @type {Map<string, Promise<void>>} */
const scripts = new Map();

/**
 * Adds a classic script once; scripts added together run in the order given.
 * @param {string} src
 */
function loadScript(src) {
  let promise = scripts.get(src);
  if (!promise) {
    promise = new Promise((resolve, reject) => {
      const script = document.createElement("script");
      script.src = src;
      script.async = false;
      script.addEventListener("load", () => resolve());
      script.addEventListener("error", () => {
        scripts.delete(src);
        script.remove();
        reject(new Error(`${src} did not load`));
      });
      document.head.append(script);
    });
    scripts.set(src, promise);
  }
  return promise;
}

/** @param {string} href */
function loadStylesheet(href) {
  if (document.querySelector(`link[href="${href}"]`)) return;
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = href;
  // Ahead of the page's own sheets, so that the editor's look overrides the library's.
  const first = document.querySelector('link[rel="stylesheet"]');
  document.head.insertBefore(link, first);
}

/** pdf.js, or null when it cannot be loaded. @returns {Promise<any>} */
export async function pdfLibrary() {
  try {
    await loadScript("/static/lib/pdfjs/pdf.min.js");
  } catch {
    return null;
  }
  return /** @type {any} */ (window).pdfjsLib ?? null;
}

/** JSZip, or null when it cannot be loaded. @returns {Promise<any>} */
export async function zipLibrary() {
  try {
    await loadScript("/static/js/jszip.min.js");
  } catch {
    return null;
  }
  return /** @type {any} */ (window).JSZip ?? null;
}

const editorScripts = [
  "codemirror.min.js",
  "addon/edit/matchbrackets.js",
  "addon/fold/xml-fold.js",
  "addon/edit/matchtags.js",
  "addon/mode/multiplex.js",
  // htmlmixed builds on xml, javascript and css; php on htmlmixed and clike.
  ...["xml", "javascript", "css", "htmlmixed", "clike", "go", "markdown", "php", "python", "shell", "sql"].map((mode) => `mode/${mode}/${mode}.js`),
].map((file) => `/static/lib/codemirror/${file}`);

/** CodeMirror with its add-ons and modes, or null when it cannot be loaded. @returns {Promise<any>} */
export async function editorLibrary() {
  loadStylesheet("/static/lib/codemirror/codemirror.min.css");
  try {
    await Promise.all(editorScripts.map(loadScript));
  } catch {
    return null;
  }
  return /** @type {any} */ (window).CodeMirror ?? null;
}

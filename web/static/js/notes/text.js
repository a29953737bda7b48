// Small text rules of the notes panel: the Russian noun form of a count, note times, and the
// title a note takes from its body.

/**
 * The form of "заметка" for a count: 1, 21, 31… "заметка"; 2–4, 22–24… "заметки"; the rest and
 * every number ending in 11 to 14 "заметок".
 * @param {number} count
 */
export function notesNoun(count) {
  const n = Math.abs(count) % 100;
  if (n >= 11 && n <= 14) return "заметок";
  if (n % 10 === 1) return "заметка";
  if (n % 10 >= 2 && n % 10 <= 4) return "заметки";
  return "заметок";
}

const months = ["янв.", "февр.", "мар.", "апр.", "мая", "июн.", "июл.", "авг.", "сент.", "окт.", "нояб.", "дек."];

/**
 * A note time as the list shows it. The database form "YYYY-MM-DD HH:MM:SS" is UTC.
 * @param {string} text
 * @param {Date} [now]
 */
export function noteTime(text, now = new Date()) {
  if (!text) return "";
  const iso = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/.test(text) ? `${text.replace(" ", "T")}Z` : text;
  const time = new Date(iso);
  if (Number.isNaN(time.getTime())) return "";
  const clock = `${String(time.getHours()).padStart(2, "0")}:${String(time.getMinutes()).padStart(2, "0")}`;
  const day = (/** @type {Date} */ d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const days = Math.round((day(now) - day(time)) / 86400000);
  if (days === 0) return `Сегодня, ${clock}`;
  if (days === 1) return `Вчера, ${clock}`;
  return `${time.getDate()} ${months[time.getMonth()]}, ${clock}`;
}

/**
 * The title of a note body: the first non-empty text of its first child that has text, blanks
 * collapsed, cut near 50 characters at a word; "Изображение" or "Таблица" without text.
 * @param {Element} body
 */
export function deriveTitle(body) {
  for (const child of body.childNodes) {
    const text = (child.textContent ?? "").replace(/\s+/g, " ").trim();
    if (!text) continue;
    const chars = [...text];
    if (chars.length <= 50) return text;
    let cut = chars.slice(0, 50).join("");
    const blank = cut.lastIndexOf(" ");
    if (blank > 20) cut = cut.slice(0, blank);
    return `${cut.replace(/[\s.,;:!?\-–—…]+$/u, "")}…`;
  }
  if (body.querySelector("img, a.zd-note-imglink")) return "Изображение";
  if (body.querySelector("table")) return "Таблица";
  return "";
}

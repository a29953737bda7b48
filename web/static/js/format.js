// Formatting of sizes, dates and counts as the page shows them.

const sizeUnits = ["Б", "КБ", "МБ", "ГБ", "ТБ"];

/**
 * Bytes with base 1024 and at most two decimals without trailing zeros: 0 → "0 Б",
 * 1536 → "1.5 КБ".
 * @param {number} bytes
 */
export function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 Б";
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${Number(value.toFixed(2))} ${sizeUnits[unit]}`;
}

const dateFormat = new Intl.DateTimeFormat("ru-RU", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
});

/**
 * An RFC 3339 time in the Russian locale format, "-" when missing or unreadable.
 * @param {string | undefined | null} text
 */
export function formatDate(text) {
  if (!text) return "-";
  const time = Date.parse(text);
  return Number.isNaN(time) ? "-" : dateFormat.format(time);
}

/**
 * The time of an entry as shown: a device gives its own text (local, to the minute), the
 * storage an RFC 3339 time.
 * @param {{mod_time: string, timeText?: string}} entry
 */
export function entryTime(entry) {
  return entry.timeText || formatDate(entry.mod_time);
}

/**
 * Shortens a status-bar path for the phone layout: keeps "[name]" and the end after "…".
 * @param {string} text
 * @param {number} limit
 */
export function shortenPath(text, limit = 30) {
  if (text.length <= limit) return text;
  const head = /^\[[^\]]*\]/.exec(text)?.[0] ?? "";
  const room = Math.max(limit - head.length - 1, 4);
  return `${head}…${text.slice(text.length - room)}`;
}

/**
 * The name a person typed, tidied: trimmed, and without blanks around the dot before a final
 * extension of 1 to 12 letters or digits ("report . txt" → "report.txt").
 * @param {string} name
 */
export function normalizeName(name) {
  return name.trim().replace(/\s*\.\s*([\p{L}\p{N}]{1,12})$/u, ".$1");
}

// The files of a remote device as the panels use them: one file action through the server's
// link to the device, the device's listing as panel entries with the client-side sorting, and
// the addresses of a device file's bytes.

import { apiUrl, errorText, request } from "./api.js";

/** @typedef {import("./state.js").FileInfo} FileInfo */
/** @typedef {import("./state.js").SortState} SortState */

/** What the page says when the server finds the device not connected. */
export const offlineText = "Устройство офлайн — запустите агент на компьютере";

/** @param {string} dir @param {string} name */
export function joinPath(dir, name) {
  return dir ? `${dir}/${name}` : name;
}

/**
 * The message of a failed device answer. A device that is not connected is said in words;
 * everything else (the device's own error, a time-out, a lost link) as the server sent it.
 * @param {Response} response
 */
async function failureText(response) {
  const text = await errorText(response, "Ошибка устройства");
  return response.status === 503 && text === "agent offline" ? offlineText : text;
}

/**
 * One file-system action on a remote device ("browse", "mkdir", "write", "delete", "rename",
 * "move", "copy", ...). The answer's "data" is the device's reply.
 * @param {string} agentId @param {string} action @param {string} path @param {unknown} [data]
 * @returns {Promise<{ok: boolean, message: string, data: any}>}
 */
export async function deviceAction(agentId, action, path, data) {
  let response;
  try {
    response = await request("/api/agents/fs", { method: "POST", json: { agent_id: Number(agentId), action, path, data } });
  } catch {
    return { ok: false, message: "Ошибка соединения с сервером", data: null };
  }
  if (!response.ok) return { ok: false, message: await failureText(response), data: null };
  const body = await response.json().catch(() => null);
  return { ok: true, message: "", data: body?.data ?? null };
}

/**
 * Writes an empty file on the device (its folder made first). The upload route writes nothing
 * for an empty body, so empty files go this way.
 * @param {string} agentId @param {string} path
 */
export async function writeEmptyDeviceFile(agentId, path) {
  const slash = path.lastIndexOf("/");
  if (slash > 0) {
    const made = await deviceAction(agentId, "mkdir", path.slice(0, slash));
    if (!made.ok) return made;
  }
  return deviceAction(agentId, "write", path, "");
}

/**
 * The entries of a device folder, unsorted. The device gives its times as local date and time
 * to the minute; they are shown as they come.
 * @param {string} agentId @param {string} folder
 * @returns {Promise<{ok: true, files: FileInfo[]} | {ok: false, message: string}>}
 */
export async function browseDevice(agentId, folder) {
  const answer = await deviceAction(agentId, "browse", folder);
  if (!answer.ok) return { ok: false, message: answer.message };
  const list = Array.isArray(answer.data) ? answer.data : [];
  return {
    ok: true,
    files: list.map((/** @type {any} */ item) => ({
      name: String(item.name ?? ""),
      is_dir: Boolean(item.is_dir),
      size: Number(item.size) || 0,
      mod_time: String(item.mod_time ?? ""),
      timeText: String(item.mod_time ?? ""),
    })),
  };
}

const nameOrder = new Intl.Collator("ru", { numeric: true });

/**
 * Sorts device entries in the client: folders first when asked, then by size, by the time as
 * text, or by name in Russian collation with numbers compared by value.
 * @param {FileInfo[]} files @param {SortState} sort
 */
export function sortDeviceEntries(files, sort) {
  const sign = sort.order === "desc" ? -1 : 1;
  /** @type {(a: FileInfo, b: FileInfo) => number} */
  const byKey =
    sort.by === "size"
      ? (a, b) => a.size - b.size
      : sort.by === "date"
        ? (a, b) => (a.mod_time < b.mod_time ? -1 : a.mod_time > b.mod_time ? 1 : 0)
        : (a, b) => nameOrder.compare(a.name, b.name);
  return files.sort((a, b) => {
    if (sort.foldersFirst && a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    return byKey(a, b) * sign;
  });
}

/**
 * The address of a device file's bytes: shown inline, or saved when `download`.
 * @param {string} agentId @param {string} path @param {boolean} [download]
 */
export function deviceFileUrl(agentId, path, download = true) {
  return apiUrl("/api/agents/stream", { agent_id: agentId, path, download: download ? "1" : undefined });
}

/** The address an upload of a file to a device goes to. @param {string} agentId @param {string} dir @param {string} name */
export function deviceUploadUrl(agentId, dir, name) {
  return apiUrl("/api/agents/upload", { agent_id: agentId, dir, name });
}

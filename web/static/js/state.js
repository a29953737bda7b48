// The shell's state: who is logged in, which storage and folder are shown, sorting, selection.
// One object shared by the modules; the functions that change it live with the code that
// redraws after the change (panel.js).

/**
 * @typedef {{name: string, is_dir: boolean, size: number, mod_time: string, label?: string,
 *   virtual?: boolean, typeText?: string, detail?: string, timeText?: string}} FileInfo
 * @typedef {{username: string, email?: string, fullname?: string, bio?: string, role: string}} UserInfo
 * @typedef {{by: "name" | "size" | "date", order: "asc" | "desc", foldersFirst: boolean}} SortState
 */

export const state = {
  /** @type {UserInfo | null} */
  currentUser: null,
  currentDir: "",
  /** @type {string | null} owner whose storage is shown instead of the user's own */
  adminViewUser: null,
  /** @type {string | null} */
  shareRootDir: null,
  shareCanWrite: true,
  shareCanDownload: true,
  /** @type {{id: string, name: string} | null} */
  agentView: null,
  /** @type {Set<string>} */
  selectedFiles: new Set(),
  /** @type {{mode: "copy" | "move", names: string[], dir: string, owner: string | null, device: string | null} | null} */
  clipboard: null,
  /** @type {SortState} */
  currentSort: { by: "name", order: "asc", foldersFirst: true },
  /** @type {FileInfo[]} */
  currentFiles: [],
  /** index into currentFiles of the highlighted entry, -1 for none */
  highlighted: -1,
  /** "list" or "cards", as last drawn */
  view: "list",
  agentsEnabled: false,
  usageText: "",
  /** true inside the second panel (the page loaded with ?embed=1) */
  embedded: new URLSearchParams(location.search).get("embed") === "1",
};

/** True while the user's own storage is shown (no share, no other owner, no device). */
export function ownStorage() {
  return !state.adminViewUser && state.shareRootDir === null && !state.agentView;
}

/** True at the root of the user's own storage, where the virtual entries stand. */
export function atOwnRoot() {
  return ownStorage() && state.currentDir === "";
}

/** Names that stand for virtual entries and never go to file operations. */
export function isVirtualName(/** @type {string} */ name) {
  return name.startsWith("__agent_") || name.startsWith("__share__:") || name === "__office__";
}

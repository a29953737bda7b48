// The folder picker ("Выбрать каталог"): walks the subfolders of the storage shown, never above
// the share root inside a share (or the storage root), and hands the chosen folder back.

import { fileRequest } from "./api.js";
import { clear, el } from "./dom.js";
import { isVirtualName, state } from "./state.js";
import { openForm } from "./forms.js";

/**
 * Lets the person choose a folder, starting at `start`. Resolves with the folder (relative,
 * "" for the root) or null when cancelled.
 * @param {string} start
 * @returns {Promise<string | null>}
 */
export function pickFolder(start) {
  const floor = state.shareRootDir ?? "";
  let current = start.startsWith(floor) ? start : floor;
  const pathLine = el("div", { class: "picker-path" });
  const list = el("div", { class: "picker-list", role: "listbox", "aria-label": "Подпапки" });
  const up = el("button", { type: "button", class: "btn btn-small", text: "↑ Вверх" });
  let generation = 0;

  async function show(/** @type {string} */ dir) {
    current = dir;
    const mine = ++generation;
    pathLine.textContent = `/${dir}`;
    up.disabled = dir === floor || dir === "";
    clear(list);
    list.append(el("div", { class: "picker-note", text: "Загрузка..." }));
    let text = "";
    /** @type {string[]} */
    let names = [];
    try {
      const response = await fileRequest("/api/files", {
        params: { sub_dir: dir, sort_by: "name", sort_order: "asc", folders_first: "true" },
      });
      if (!response.ok) text = "Ошибка загрузки";
      else {
        /** @type {import("./state.js").FileInfo[]} */
        const files = (await response.json()) ?? [];
        names = files.filter((f) => f.is_dir && !isVirtualName(f.name)).map((f) => f.name);
        if (names.length === 0) text = "Подпапок нет";
      }
    } catch {
      text = "Ошибка сети";
    }
    if (mine !== generation) return;
    clear(list);
    if (text) {
      list.append(el("div", { class: "picker-note", text }));
      return;
    }
    for (const name of names) {
      list.append(
        el("button", {
          type: "button",
          class: "picker-item",
          role: "option",
          text: name,
          on: { click: () => void show(dir ? `${dir}/${name}` : name) },
        }),
      );
    }
  }

  up.addEventListener("click", () => {
    if (current === floor || current === "") return;
    const parts = current.split("/");
    parts.pop();
    void show(parts.join("/"));
  });

  return new Promise((resolve) => {
    const form = openForm({
      title: "Выбрать каталог",
      className: "picker-box",
      body: [el("div", { class: "picker-head" }, up, pathLine), list],
      okText: "Выбрать эту папку",
      onOk: () => {
        form.close();
        resolve(current);
      },
      onCancel: () => resolve(null),
    });
    void show(current);
  });
}

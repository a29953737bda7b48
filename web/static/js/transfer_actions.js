// Connects the buttons, menu items and keys that move bytes to their code: the clipboard,
// downloads and uploads (transfers.js), the second panel (panel2.js) and archives
// (archives.js). Installed before the shell wires its buttons, which take these functions.

import { archiveKind, openArchiveWindow, packDialog, unpackDialog } from "./archives.js";
import { later } from "./later.js";
import { panelHooks } from "./panel.js";
import { openSecondPanel, panelKey, startDrag, toggleSecondPanel } from "./panel2.js";
import { state } from "./state.js";
import {
  chooseFiles, chooseFolder, downloadFolder, downloadOne, downloadSelected, fillClipboard, initTransfers, paste,
} from "./transfers.js";

/** @typedef {import("./state.js").FileInfo} FileInfo */

/** The entry an action of one entry is about: the one given, else the highlighted one. @param {FileInfo} [entry] */
function entryOr(entry) {
  return entry ?? state.currentFiles[state.highlighted];
}

export function installTransfers() {
  const openFile = later.openFile;
  Object.assign(later, {
    uploadFiles: chooseFiles,
    uploadFolder: chooseFolder,
    /** @param {FileInfo} [entry] */
    download: (entry) => {
      const target = entryOr(entry);
      if (target) void downloadOne(target);
    },
    downloadSelected: () => void downloadSelected(),
    downloadFolder,
    /** @param {string[]} [names] */
    copy: (names) => fillClipboard("copy", Array.isArray(names) ? names : undefined),
    /** @param {string[]} [names] */
    cut: (names) => fillClipboard("move", Array.isArray(names) ? names : undefined),
    paste: () => void paste(),
    /** @param {string[]} [names] */
    archive: (names) => packDialog(Array.isArray(names) ? names : undefined),
    /** @param {FileInfo} [entry] */
    extract: (entry) => {
      const target = entryOr(entry);
      if (target) void unpackDialog(target);
    },
    secondPanel: toggleSecondPanel,
    openSecondPanel,
    transferCopy: () => panelKey("copy"),
    transferMove: () => panelKey("move"),
    /** @param {...any} args */
    openFile: (...args) => {
      const target = entryOr(args[0]);
      if (target && !target.is_dir && archiveKind(target.name)) openArchiveWindow(target);
      else openFile(...args);
    },
  });
  panelHooks.dragStart = startDrag;
  initTransfers();
}

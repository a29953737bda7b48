// The shell: start-up, login and registration, the main screen, the keyboard, the settings
// window, help in a frame, full screen, the compact layout and the bridge object that the
// second panel offers the main page.

import { installAdmin } from "./admin.js";
import { errorText, request, setUnauthorizedHandler } from "./api.js";
import { showAppPasswords } from "./app_passwords.js";
import { modalOpen, toast } from "./dialogs.js";
import { byId, typingTarget } from "./dom.js";
import { later } from "./later.js";
import { initPanels } from "./panel2.js";
import { installSharing } from "./sharing.js";
import { installOffice } from "./office.js";
import { installDevices } from "./devices.js";
import { installTransfers } from "./transfer_actions.js";
import { closeMenu, initMenus, menuOpen, showTextFieldMenu } from "./menu.js";
import { openNotes } from "./notes/notes.js";
import {
  clearPreview, clearSelection, createFile, createFolder, crumbs, deleteSelected, goUp, highlight,
  initPanel, loadFiles, loadUsage, mayDownload, mayWrite, moveHighlight, openDir, openEntry, openOwnRoot,
  panelHooks, pathText, render, selectAll, setSelection, setSort, stepFile, toggleSelect, toggleView,
} from "./panel.js";
import {
  compactWidths, previewScales, previewWidths, settings, store, storeFlag, toolbarPositions,
} from "./settings.js";
import { state } from "./state.js";
import { openEditor } from "./editor.js";
import { openArchiveWindow } from "./archives.js";
import { openFile, previewAddress, previewHooks, previewKey, showPreview } from "./preview/preview.js";

const root = document.documentElement;

// --- Compact layout ----------------------------------------------------------------------------

/** The head script's rule, applied again on every resize (never inside the second panel). */
function applyCompactLayout() {
  if (state.embedded) return;
  const width = window.innerWidth;
  const mobile = width <= 900 || (settings.compactBurger() && width <= settings.compactBurgerWidth());
  root.classList.toggle("zd-mobile", mobile);
  root.classList.toggle("zd-overlay", mobile && (settings.previewOverlay() || Math.min(width, window.innerHeight) <= 500));
  if (!mobile) root.classList.remove("drawer-open");
}

function applyLayoutSettings() {
  const shell = byId("main-screen");
  shell.dataset.toolbar = state.embedded ? "top" : settings.toolbarPosition();
  shell.style.setProperty("--side-width", `${settings.previewWidth()}%`);
  shell.style.setProperty("--preview-scale", String(settings.previewScale() / 100));
  root.classList.toggle("no-preview", !settings.previewPanel());
  applyCompactLayout();
}

// --- Session, login and registration --------------------------------------------------------------

/** Asks who is logged in; shows the main screen or the login window. */
async function checkSession() {
  let response;
  try {
    response = await request("/api/auth/status", { quiet401: true });
  } catch {
    showLogin();
    return;
  }
  if (response.status !== 200) {
    showLogin();
    return;
  }
  state.currentUser = await response.json();
  await showMainScreen();
}

function showLogin() {
  state.currentUser = null;
  if (state.embedded) {
    // The second panel never shows a login window; the main page handles the session.
    return;
  }
  byId("main-screen").hidden = true;
  byId("register-window").hidden = true;
  byId("login-window").hidden = false;
  byId("login-username").focus();
}

async function login() {
  const username = /** @type {HTMLInputElement} */ (byId("login-username")).value.trim();
  const password = /** @type {HTMLInputElement} */ (byId("login-password")).value;
  if (!username || !password) {
    toast("Введите логин и пароль", "warning");
    return;
  }
  const button = /** @type {HTMLButtonElement} */ (byId("login-submit"));
  button.disabled = true;
  try {
    const response = await request("/api/auth/login", { method: "POST", json: { username, password }, quiet401: true });
    if (response.ok) {
      /** @type {HTMLInputElement} */ (byId("login-password")).value = "";
      await checkSession();
    } else {
      toast(await errorText(response, "Неверный логин или пароль"), "error");
    }
  } catch {
    toast("Ошибка соединения с сервером", "error");
  } finally {
    button.disabled = false;
  }
}

function showRegister() {
  byId("register-window").hidden = false;
  byId("reg-username").focus();
}

function closeRegister() {
  byId("register-window").hidden = true;
  byId("login-username").focus();
}

async function register() {
  /** @param {string} id */
  const value = (id) => /** @type {HTMLInputElement} */ (byId(id)).value;
  const body = {
    username: value("reg-username").trim(),
    email: value("reg-email").trim(),
    password: value("reg-password"),
    fullname: value("reg-fullname").trim(),
    bio: value("reg-bio").trim(),
  };
  if (!body.username || !body.email || !body.password) {
    toast("Заполните обязательные поля", "warning");
    return;
  }
  try {
    const response = await request("/api/auth/register", { method: "POST", json: body, quiet401: true });
    if (response.ok) {
      for (const id of ["reg-username", "reg-email", "reg-password", "reg-fullname", "reg-bio"]) {
        /** @type {HTMLInputElement} */ (byId(id)).value = "";
      }
      closeRegister();
      /** @type {HTMLInputElement} */ (byId("login-username")).value = body.username;
      byId("login-password").focus();
      toast("Регистрация успешна! Теперь войдите.", "success");
    } else {
      toast(await errorText(response, "Ошибка при регистрации"), "error");
    }
  } catch {
    toast("Ошибка соединения с сервером", "error");
  }
}

async function logout() {
  try {
    await request("/api/auth/logout", { method: "POST", quiet401: true });
  } finally {
    location.reload();
  }
}

// --- Main screen -----------------------------------------------------------------------------

async function showMainScreen() {
  const user = /** @type {import("./state.js").UserInfo} */ (state.currentUser);
  byId("login-window").hidden = true;
  byId("register-window").hidden = true;
  byId("main-screen").hidden = false;
  byId("greeting").textContent = `Привет, ${user.username} [${user.role.toUpperCase()}]`;
  byId("drawer-avatar").textContent = user.username.slice(0, 1).toUpperCase();
  byId("drawer-name").textContent = user.username;
  byId("drawer-role").textContent = user.role === "admin" ? "Администратор" : "Пользователь";
  for (const button of document.querySelectorAll(".admin-only")) {
    /** @type {HTMLElement} */ (button).hidden = user.role !== "admin";
  }
  if (!state.embedded && settings.panel2()) later.openSecondPanel();

  let opened = false;
  if (!state.embedded && settings.rememberDir()) {
    const remembered = settings.lastDir(user.username);
    const usable = remembered !== null && !remembered.split("/").some((s) => s === "." || s === "..");
    if (usable && remembered) {
      opened = await openDir(remembered);
      if (!opened) {
        settings.storeLastDir(user.username, null);
        state.currentDir = "";
      }
    }
  }
  if (!opened) opened = await openDir("");
  // A listing that succeeded loaded the usage already.
  if (!opened) void loadUsage();
  if (settings.fullscreenAuto() && !state.embedded) setTimeout(() => void enterFullscreen(), 300);
}

// --- Full screen -----------------------------------------------------------------------------

let fullscreenPending = false;

async function enterFullscreen() {
  if (state.embedded || document.fullscreenElement) return;
  try {
    await root.requestFullscreen();
  } catch {
    // Refused without a user gesture: try again on the first press.
    if (fullscreenPending) return;
    fullscreenPending = true;
    const retry = () => {
      fullscreenPending = false;
      window.removeEventListener("pointerdown", retry, true);
      window.removeEventListener("keydown", retry, true);
      root.requestFullscreen().catch(() => {});
    };
    window.addEventListener("pointerdown", retry, true);
    window.addEventListener("keydown", retry, true);
  }
}

function toggleFullscreen() {
  if (document.fullscreenElement) void document.exitFullscreen();
  else root.requestFullscreen().catch(() => toast("Полноэкранный режим недоступен", "warning"));
}

function updateFullscreenButton() {
  byId("set-fullscreen-toggle").textContent = document.fullscreenElement
    ? "Выйти из полноэкранного режима"
    : "Переключить полноэкранный режим";
}

// --- Help ------------------------------------------------------------------------------------

function openHelp() {
  if (state.embedded && window.parent !== window) {
    /** @type {any} */ (window.parent).zdOpenHelp?.();
    return;
  }
  closeMenu();
  byId("help-frame").setAttribute("src", `/help?embed=1&t=${Date.now()}`);
  byId("help-window").hidden = false;
  byId("help-close").focus();
}

function closeHelp() {
  byId("help-window").hidden = true;
  byId("help-frame").setAttribute("src", "about:blank");
}

function helpOpen() {
  return !byId("help-window").hidden;
}

// --- Settings --------------------------------------------------------------------------------

/** @param {string} id @param {(string | number)[]} values @param {string | number} current @param {(v: any) => string} [label] */
function fillSelect(id, values, current, label = String) {
  const select = /** @type {HTMLSelectElement} */ (byId(id));
  select.replaceChildren(...values.map((v) => new Option(label(v), String(v), false, String(v) === String(current))));
}

function openSettings() {
  closeMenu();
  const positions = /** @type {Record<string, string>} */ ({ top: "Сверху", bottom: "Снизу", left: "Слева", right: "Справа" });
  fillSelect("set-toolbar", toolbarPositions, settings.toolbarPosition(), (v) => positions[v]);
  fillSelect("set-width", previewWidths, settings.previewWidth(), (v) => `${v} %`);
  fillSelect("set-scale", previewScales, settings.previewScale(), (v) => `${v} %`);
  fillSelect("set-compact-width", compactWidths, settings.compactBurgerWidth(), (v) => `до ${v} px`);
  /** @param {string} id @param {boolean} on */
  const check = (id, on) => (/** @type {HTMLInputElement} */ (byId(id)).checked = on);
  /** @param {string} id @param {string} text */
  const text = (id, text) => (/** @type {HTMLInputElement} */ (byId(id)).value = text);
  const size = /** @type {HTMLInputElement} */ (byId("set-card-size"));
  size.value = String(settings.cardSize());
  byId("set-card-size-value").textContent = `${size.value} px`;
  check("set-auto-view", settings.autoView());
  check("set-remember", settings.rememberDir());
  check("set-compact", settings.compactBurger());
  check("set-overlay", settings.previewOverlay());
  check("set-note-rows", settings.noteToolbarTwoRows());
  check("set-fullscreen", settings.fullscreenAuto());
  text("set-office", settings.officeBaseStored());
  text("set-images", settings.imageExtensions());
  text("set-videos", settings.videoExtensions());
  text("set-pdfs", settings.pdfExtensions());
  updateFullscreenButton();
  byId("settings-window").hidden = false;
  void showAppPasswords(byId("set-app-passwords"));
  byId("set-toolbar").focus();
  if (settings.fullscreenAuto()) void enterFullscreen();
}

function closeSettings() {
  byId("settings-window").hidden = true;
}

function applySettings() {
  /** @param {string} id */
  const value = (id) => /** @type {HTMLInputElement} */ (byId(id)).value;
  /** @param {string} id */
  const checked = (id) => /** @type {HTMLInputElement} */ (byId(id)).checked;
  store("toolbarPosition", value("set-toolbar"));
  store("previewWidth", value("set-width"));
  store("previewScale", value("set-scale"));
  store("cardSize", value("set-card-size"));
  storeFlag("zdAutoView", checked("set-auto-view"));
  storeFlag("zdRememberDir", checked("set-remember"));
  if (!checked("set-remember") && state.currentUser) settings.storeLastDir(state.currentUser.username, null);
  storeFlag("compactBurger", checked("set-compact"));
  store("compactBurgerWidth", value("set-compact-width"));
  storeFlag("previewOverlay", checked("set-overlay"));
  storeFlag("noteToolbarTwoRows", checked("set-note-rows"));
  storeFlag("zdFullscreenAuto", checked("set-fullscreen"));
  const office = value("set-office").trim().replace(/\/+$/, "");
  store("zdOfficeBase", office || null);
  store("imageExtensions", value("set-images").trim());
  store("videoExtensions", value("set-videos").trim());
  store("pdfExtensions", value("set-pdfs").trim());
  applyLayoutSettings();
  render();
  closeSettings();
  toast("Настройки сохранены", "success");
}

// --- Keyboard --------------------------------------------------------------------------------

/** @param {KeyboardEvent} event */
function onKey(event) {
  if (event.key === "F1") {
    event.preventDefault();
    if (helpOpen()) closeHelp();
    openHelp();
    return;
  }
  if (event.key === "Escape" && helpOpen()) {
    event.preventDefault();
    closeHelp();
    return;
  }
  const windowOpen = ["settings-window", "login-window", "register-window"].some((id) => !byId(id).hidden);
  if (event.key === "Escape" && !byId("settings-window").hidden) {
    closeSettings();
    return;
  }
  if (event.key === "Escape" && root.classList.contains("drawer-open")) {
    root.classList.remove("drawer-open");
    return;
  }
  if (windowOpen || modalOpen() || menuOpen() || typingTarget(event.target) || byId("main-screen").hidden) return;
  // F5 and F6 with a modifier, and Ctrl+F5 in particular, stay with the browser.
  if ((event.key === "F5" || event.key === "F6") && (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey)) return;

  if (!event.ctrlKey && !event.metaKey && !event.altKey && previewKey(event)) return;
  const ctrl = event.ctrlKey || event.metaKey;
  if (ctrl && (event.key === "q" || event.key === "Q" || event.code === "KeyQ")) {
    event.preventDefault();
    togglePreviewPanel();
  } else if (ctrl && event.key === "F2") {
    event.preventDefault();
    later.secondPanel();
  } else if (event.key === "F5" || event.key === "F6") {
    event.preventDefault();
    if (event.key === "F5") later.transferCopy();
    else later.transferMove();
  } else if (event.key === "Backspace" || (event.altKey && event.key === "ArrowLeft")) {
    event.preventDefault();
    goUp();
  } else if (ctrl || event.altKey) {
    return;
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    moveHighlight(event.key === "ArrowDown" ? 1 : -1);
  } else if (event.key === "Enter") {
    const entry = state.currentFiles[state.highlighted];
    if (entry) {
      event.preventDefault();
      openEntry(entry);
    }
  } else if (event.key === " ") {
    const entry = state.currentFiles[state.highlighted];
    if (entry) {
      event.preventDefault();
      toggleSelect(entry.name);
    }
  } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
    event.preventDefault();
    stepFile(event.key === "ArrowRight" ? 1 : -1);
  } else if (event.key === "Delete") {
    event.preventDefault();
    if (state.selectedFiles.size > 0) void deleteSelected();
  } else if (event.key === "Escape") {
    clearPreview();
  }
}

function togglePreviewPanel() {
  storeFlag("previewPanel", !settings.previewPanel());
  applyLayoutSettings();
}

// --- Bridge for the second panel --------------------------------------------------------------

/** The object a page inside the second panel offers the main page. */
function installBridge() {
  root.classList.add("zd-embed");
  const status = () => {
    const real = state.currentFiles.filter((f) => !f.virtual);
    const folders = real.filter((f) => f.is_dir).length;
    return {
      entries: real.length,
      files: real.length - folders,
      folders,
      selected: state.selectedFiles.size,
      kind: state.agentView ? "agent" : state.shareRootDir !== null ? "share" : "own",
      dir: state.currentDir,
      deviceName: state.agentView?.name ?? null,
      owner: state.adminViewUser,
      shareRoot: state.shareRootDir,
    };
  };
  /** @type {any} */ (window).zdPanelBridge = {
    getState: () => ({ ...status(), sort: { ...state.currentSort }, user: state.currentUser?.username ?? null }),
    refresh: () => loadFiles(),
    ownRoot: () => openOwnRoot(),
    listNames: () => state.currentFiles.filter((f) => !f.virtual).map((f) => f.name),
    cursorName: () => state.currentFiles[state.highlighted]?.name ?? null,
    up: goUp,
    createFile,
    createFolder,
    deleteSelected,
    archiveSelected: later.archive,
    downloadFolder: later.downloadFolder,
    downloadSelected: later.downloadSelected,
    copy: later.copy,
    move: later.cut,
    paste: later.paste,
    uploadFiles: later.uploadFiles,
    uploadFolder: later.uploadFolder,
    toggleView,
    isCards: () => state.view === "cards",
    getSort: () => ({ ...state.currentSort }),
    /** @param {"name" | "size" | "date"} by @param {"asc" | "desc"} order */
    setSort: (by, order) => setSort(by, order),
    crumbs: () => crumbs().map((c) => ({ label: c.label, clickable: Boolean(c.go) })),
    /** @param {number} index */
    goCrumb: (index) => crumbs()[index]?.go?.(),
    status,
    capabilities: () => ({ download: state.shareCanDownload, archive: state.shareCanWrite || state.shareRootDir === null }),
    hasClipboard: () => state.clipboard !== null,
    diskText: () => (state.agentView ? "удалённый ПК" : state.usageText),
    /** @param {string} dir */
    changeDir: (dir) => openDir(dir),
    /** @param {string[]} names */
    setSelection,
    /** @param {string} text @param {import("./dialogs.js").ToastKind} kind */
    toast: (text, kind) => toast(text, kind),
    alive: () => true,
    pathText,
  };
}

// --- Wiring ----------------------------------------------------------------------------------

/** @param {string} id @param {() => void} action */
function onClick(id, action) {
  byId(id).addEventListener("click", action);
}

/** @param {() => void} action */
function writing(action) {
  return () => {
    if (mayWrite()) action();
  };
}

function wire() {
  onClick("login-submit", () => void login());
  onClick("login-register", showRegister);
  onClick("login-help", openHelp);
  byId("login-form").addEventListener("submit", (event) => {
    event.preventDefault();
    void login();
  });
  byId("register-form").addEventListener("submit", (event) => {
    event.preventDefault();
    void register();
  });
  onClick("reg-cancel", closeRegister);

  onClick("btn-up", goUp);
  onClick("header-up", goUp);
  onClick("btn-mkdir", () => void createFolder());
  onClick("btn-mkfile", () => void createFile());
  onClick("btn-upload", writing(later.uploadFiles));
  onClick("btn-upload-folder", writing(later.uploadFolder));
  onClick("btn-download", () => {
    if (mayDownload()) later.downloadSelected();
  });
  onClick("btn-archive", later.archive);
  onClick("btn-copy", later.copy);
  onClick("btn-cut", later.cut);
  onClick("btn-paste", writing(later.paste));
  onClick("btn-delete", () => void deleteSelected());
  onClick("btn-view", toggleView);
  onClick("btn-refresh", () => void loadFiles());
  onClick("btn-panel2", later.secondPanel);
  onClick("btn-preview", togglePreviewPanel);
  onClick("folders-first", () => {
    state.currentSort = { ...state.currentSort, foldersFirst: !state.currentSort.foldersFirst };
    setSort(state.currentSort.by, state.currentSort.order);
  });

  for (const [id, action] of /** @type {[string, () => void][]} */ ([
    ["btn-settings", openSettings],
    ["btn-help", openHelp],
    ["btn-fullscreen", toggleFullscreen],
    ["btn-logout", () => void logout()],
    ["btn-admin", later.admin],
    ["btn-share", later.share],
    ["btn-notes", () => void openNotes()],
    ["btn-office", later.office],
  ])) {
    for (const button of document.querySelectorAll(`[data-action="${id}"]`)) {
      button.addEventListener("click", () => {
        root.classList.remove("drawer-open");
        action();
      });
    }
  }
  onClick("btn-burger", () => root.classList.toggle("drawer-open"));
  onClick("drawer-scrim", () => root.classList.remove("drawer-open"));

  onClick("help-close", closeHelp);
  byId("help-window").addEventListener("mousedown", (event) => {
    if (event.target === byId("help-window")) closeHelp();
  });
  onClick("settings-apply", applySettings);
  onClick("settings-cancel", closeSettings);
  byId("settings-window").addEventListener("mousedown", (event) => {
    if (event.target === byId("settings-window")) closeSettings();
  });
  onClick("set-fullscreen-toggle", toggleFullscreen);
  onClick("set-disk-quotas", later.diskQuotas);
  onClick("set-password", later.changePassword);
  byId("set-card-size").addEventListener("input", (event) => {
    byId("set-card-size-value").textContent = `${/** @type {HTMLInputElement} */ (event.target).value} px`;
  });
  document.addEventListener("fullscreenchange", updateFullscreenButton);

  document.addEventListener("keydown", onKey);
  document.addEventListener("contextmenu", (event) => {
    const target = /** @type {HTMLElement} */ (event.target);
    if (target instanceof HTMLInputElement && !["checkbox", "radio", "range"].includes(target.type)) {
      event.preventDefault();
      showTextFieldMenu(target, event.clientX, event.clientY);
    } else if (target instanceof HTMLTextAreaElement) {
      event.preventDefault();
      showTextFieldMenu(target, event.clientX, event.clientY);
    } else if (!target.closest("#file-view, #status-path, #header-path")) {
      // Elsewhere the page has no menu of its own; the browser's is not wanted either.
      event.preventDefault();
    }
  });
  window.addEventListener("resize", applyCompactLayout);
  window.addEventListener("message", (event) => {
    if (event.origin !== location.origin || !event.data || typeof event.data.zdHelpKey !== "string") return;
    if (event.data.zdHelpKey === "Escape") closeHelp();
  });
  /** @type {any} */ (window).zdOpenHelp = openHelp;
}

/** Connects the preview panel, the viewers and the editor to the file panel. */
function wirePreview() {
  panelHooks.preview = showPreview;
  // Opening goes through `later.openFile`, which the transfer actions wrap to open archives in
  // their own view; everything else reaches the viewers and the editor.
  later.openFile = openFile;
  panelHooks.openFile = (entry) => later.openFile(entry);
  // An archive opens its listing in a window of its own (the password prompts come from there,
  // never from merely highlighting it).
  previewHooks.openArchive = openArchiveWindow;
  previewHooks.openEntry = openEntry;
  previewHooks.stepFile = stepFile;
  previewHooks.clearPreview = clearPreview;
  previewHooks.openEditor = (entry) => void openEditor(entry, { url: previewAddress(entry.name), reload: loadFiles });
}

async function start() {
  applyLayoutSettings();
  wirePreview();
  installTransfers();
  installAdmin();
  installSharing();
  installOffice();
  installDevices();
  initMenus();
  initPanel();
  wire();
  if (state.embedded) installBridge();
  initPanels();
  panelHooks.sessionLost = () => void checkSession();
  setUnauthorizedHandler(() => void checkSession());
  try {
    const response = await request("/api/config", { quiet401: true });
    if (response.ok) {
      const config = await response.json();
      state.agentsEnabled = Boolean(config.agents_enabled);
      storeFlag("officeIntegrationEnabled", Boolean(config.office_integration_enabled));
    }
  } catch {
    // The configuration only switches optional entries on; without it they stay off.
  }
  await checkSession();
  root.classList.add("ready");
}

// Used by the tests and the other windows to see that the shell is up.
/** @type {any} */ (window).zdShell = { highlight, selectAll, clearSelection, state, render };

void start();

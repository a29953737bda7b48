// Remote devices at the own root: one entry per registered device with its online state and
// last contact, "Новое устройство", and each device's menu (agent kit, token, removal).

import { errorText, request } from "./api.js";
import { confirmDialog, promptDialog, toast } from "./dialogs.js";
import { later } from "./later.js";
import { offlineText } from "./device_fs.js";
import { clearPreview, loadFiles, openOwnRoot, panelHooks } from "./panel.js";
import { state } from "./state.js";

/**
 * @typedef {object} Device
 * @property {number} id
 * @property {string} name
 * @property {string} token
 * @property {boolean} is_online
 * @property {string} last_seen
 */

/** The devices as last received. @type {Device[]} */
let devices = [];

const defaultName = "Мой компьютер";

/** @param {Device} device */
function label(device) {
  return device.name || defaultName;
}

/** The stored contact time as the page shows it: "T" as a blank, without the "Z". @param {string} time */
export function contactText(time) {
  return (time ?? "").replace("T", " ").replace("Z", "");
}

function deviceEntries() {
  return devices.map((device) => ({
    name: `__agent_${device.id}`,
    label: label(device),
    is_dir: true,
    size: 0,
    mod_time: "",
    virtual: true,
    typeText: "Удалённый ПК",
    detail: [device.is_online ? "онлайн" : "офлайн", contactText(device.last_seen)].filter(Boolean).join(" · "),
  }));
}

async function refreshDevices() {
  if (!state.agentsEnabled) {
    devices = [];
    return;
  }
  try {
    const response = await request("/api/agents", { quiet401: true, headers: { "Cache-Control": "no-cache" } });
    devices = response.ok ? ((await response.json()).agents ?? []) : [];
  } catch {
    devices = [];
  }
}

/** @param {{name: string}} entry */
function deviceOf(entry) {
  return devices.find((device) => `__agent_${device.id}` === entry.name);
}

/**
 * Opens a device in the panel at its root. What belongs to the place left behind (selection,
 * preview, clipboard) does not carry over.
 * @param {{name: string}} entry
 */
function openDevice(entry) {
  const device = deviceOf(entry);
  if (!device) return;
  if (!device.is_online) return toast(offlineText, "warning");
  state.agentView = { id: String(device.id), name: label(device) };
  state.currentDir = "";
  state.selectedFiles.clear();
  state.clipboard = null;
  clearPreview();
  void loadFiles();
}

async function newDevice() {
  const name = await promptDialog("Название устройства", defaultName, { okText: "Создать" });
  if (name === null) return;
  try {
    const response = await request("/api/agents", { method: "POST", json: { name: name.trim() || defaultName } });
    if (!response.ok) return toast(`Не удалось создать устройство: ${await errorText(response, "ошибка")}`, "error");
  } catch {
    return toast("Ошибка соединения с сервером", "error");
  }
  toast("Устройство создано. Скачайте комплект агента.", "success");
  await reloadRoots();
}

/**
 * After a device is made or removed both panels list their root again: the device entries
 * changed, and a panel showing a removed device has nothing left to show.
 */
async function reloadRoots() {
  const win = /** @type {any} */ (window);
  const other = state.embedded ? win.parent.zdPanels?.mainRoot() : win.zdPanels?.otherRoot();
  await Promise.all([openOwnRoot(), other]);
}

/** @param {Device} device */
async function deleteDevice(device) {
  if (!(await confirmDialog(`Удалить устройство «${label(device)}»? Агент потеряет доступ.`, { okText: "Удалить", danger: true }))) return;
  try {
    const response = await request("/api/agents", { method: "DELETE", json: { agent_id: device.id } });
    if (!response.ok) return toast(`Не удалось удалить устройство: ${await errorText(response, "ошибка")}`, "error");
  } catch {
    return toast("Ошибка соединения с сервером", "error");
  }
  toast("Устройство удалено", "success");
  await reloadRoots();
}

/** @param {Device} device */
async function copyToken(device) {
  try {
    await navigator.clipboard.writeText(device.token);
    toast("Токен скопирован", "success");
  } catch {
    toast("Не удалось скопировать токен", "error");
  }
}

/** Puts the devices at the own root and replaces the stand-ins of the device actions. */
export function installDevices() {
  const previous = panelHooks.extraRootEntries;
  panelHooks.extraRootEntries = () => [...previous(), ...deviceEntries()];
  const previousRefresh = panelHooks.refreshRootEntries;
  panelHooks.refreshRootEntries = async () => {
    await Promise.all([previousRefresh(), refreshDevices()]);
  };
  const previousMenu = panelHooks.virtualMenu;
  panelHooks.virtualMenu = (entry) => {
    const device = deviceOf(entry);
    if (!device) return previousMenu(entry);
    return [
      { label: "Открыть", action: () => openDevice(entry) },
      { label: "Скачать комплект агента", action: () => location.assign(`/api/agents/bundle?agent_id=${encodeURIComponent(device.id)}`) },
      { label: "Скопировать токен", action: () => void copyToken(device) },
      "-",
      { label: "Удалить устройство", action: () => void deleteDevice(device) },
    ];
  };
  later.openDevice = openDevice;
  later.newDevice = () => void newDevice();
}

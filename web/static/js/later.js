// Actions whose features arrive later: transfers and uploads, archives, the preview and editor,
// notes, sharing, the office catalog, remote devices and the administration panel. Every
// button and menu item of those features is wired to one function here, so nothing on the page
// is dead; each function is replaced when its feature is built.

import { toast } from "./dialogs.js";

/** @param {string} feature */
function notYet(feature) {
  toast(`«${feature}» появится в следующей версии`, "info");
}

/** @type {Record<string, (...args: any[]) => void>} */
export const later = {
  uploadFiles: () => notYet("Загрузка файлов"),
  uploadFolder: () => notYet("Загрузка папки"),
  download: () => notYet("Скачивание"),
  downloadSelected: () => notYet("Скачивание выбранных"),
  downloadFolder: () => notYet("Скачивание папки"),
  copy: () => notYet("Копирование"),
  cut: () => notYet("Перемещение"),
  paste: () => notYet("Вставка"),
  archive: () => notYet("Архивирование в ZIP"),
  extract: () => notYet("Распаковка"),
  secondPanel: () => notYet("Вторая панель"),
  openSecondPanel: () => notYet("Вторая панель"),
  transferCopy: () => notYet("Копирование"),
  transferMove: () => notYet("Перемещение"),
  openFile: () => notYet("Просмотр и редактор"),
  notes: () => notYet("Заметки"),
  share: () => notYet("Общий доступ"),
  openShare: () => notYet("Общий доступ"),
  openDevice: () => notYet("Удалённые устройства"),
  office: () => notYet("Офис"),
  openOffice: () => notYet("Офис"),
  openInOffice: () => notYet("Офис"),
  newDevice: () => notYet("Новое устройство"),
  admin: () => notYet("Администрирование"),
  diskQuotas: () => notYet("Квоты дисков"),
  changePassword: () => notYet("Смена пароля"),
};

// The prompts of the notes vault: creating its password on first use, unlocking, locking and
// changing the password. The vault key lives on the server per login session; the client only
// asks and reloads the topics to learn the state.

import { errorText, request } from "../api.js";
import { promptDialog, toast } from "../dialogs.js";
import { loadTopics, notes } from "./notes.js";

const minLength = 6;

/** @param {string} path @param {unknown} json */
function post(path, json) {
  return request(path, { method: "POST", json });
}

/**
 * Makes sure the vault is unlocked for this session, asking for (or creating) its password.
 * @returns {Promise<boolean>} true when unlocked
 */
export async function ensureUnlocked() {
  await loadTopics();
  if (notes.unlocked) return true;
  if (!notes.passwordExists) {
    const password = await promptDialog(
      "Создайте пароль для зашифрованных тем. Запишите его: без пароля зашифрованные заметки восстановить невозможно.",
      "",
      { type: "password", okText: "Создать пароль" },
    );
    if (password === null) return false;
    if ([...password].length < minLength) {
      toast("Пароль слишком короткий: минимум 6 символов", "error");
      return false;
    }
    const again = await promptDialog("Повторите пароль", "", { type: "password", okText: "Подтвердить" });
    if (again === null) return false;
    if (again !== password) {
      toast("Пароли не совпали", "error");
      return false;
    }
    try {
      const response = await post("/api/notes/vault/setup", { password });
      if (!response.ok) {
        toast(await errorText(response, "Не удалось создать пароль"), "error");
        return false;
      }
    } catch {
      toast("Ошибка соединения с сервером", "error");
      return false;
    }
    toast("Пароль создан — темы можно шифровать", "success");
    await loadTopics();
    return true;
  }
  const password = await promptDialog("Введите пароль зашифрованных тем", "", { type: "password", okText: "Войти" });
  if (password === null) return false;
  try {
    const response = await post("/api/notes/vault/unlock", { password });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось разблокировать темы"), "error");
      return false;
    }
  } catch {
    toast("Не удалось разблокировать темы", "error");
    return false;
  }
  await loadTopics();
  return true;
}

/** Locks the vault of this session; an encrypted filter falls back to all notes. */
export async function lockVault() {
  try {
    await post("/api/notes/vault/lock", {});
  } catch {
    // The answer is not needed: the topics reloaded below tell the state.
  }
  await loadTopics();
  const topic = notes.topics.find((t) => String(t.id) === notes.filter);
  if (topic?.vault) notes.filter = "all";
  toast("Зашифрованные темы заблокированы", "info");
}

/** Asks for the current and a new vault password and changes it. */
export async function changeVaultPassword() {
  await loadTopics();
  if (!notes.passwordExists) {
    toast("Пароль ещё не создан — он задаётся при первом шифровании темы", "info");
    return;
  }
  const old = await promptDialog("Текущий пароль зашифрованных тем", "", { type: "password", okText: "Далее" });
  if (old === null || old === "") return;
  const fresh = await promptDialog("Новый пароль. Внимание: без него зашифрованные заметки не восстановить.", "", {
    type: "password",
    okText: "Далее",
  });
  if (fresh === null) return;
  if ([...fresh].length < minLength) {
    toast("Пароль слишком короткий: минимум 6 символов", "error");
    return;
  }
  if (fresh === old) {
    toast("Новый пароль совпадает с текущим", "error");
    return;
  }
  const again = await promptDialog("Повторите новый пароль", "", { type: "password", okText: "Сменить пароль" });
  if (again === null) return;
  if (again !== fresh) {
    toast("Пароли не совпали", "error");
    return;
  }
  try {
    const response = await post("/api/notes/vault/change-password", { old_password: old, new_password: fresh });
    if (!response.ok) {
      toast(await errorText(response, "Не удалось сменить пароль"), "error");
      return;
    }
  } catch {
    toast("Не удалось сменить пароль", "error");
    return;
  }
  toast("Пароль сменён — зашифрованные заметки перекодированы", "success");
  await loadTopics();
}

// The administrator's panel: users are created, edited, given roles, passwords and quotas and
// deleted through the page, disks get quotas, and the audit log shows what those actions wrote.
// A plain user never sees the panel.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { apiUser, expectToast, screen, skip, startApp, withPage } from "./harness.mjs";

// The users as the server lists them, by name.
async function usersByName(app, admin) {
  const response = await fetch(`${app.baseUrl}/api/admin/users`, { headers: { Cookie: `session_token=${admin.token}` } });
  return Object.fromEntries((await response.json()).map((user) => [user.username, user]));
}

// Fills the open form window (its fields by name) and presses one of its buttons.
async function fillForm(page, id, values, button) {
  const form = page.locator(`#${id}`);
  await form.waitFor();
  for (const [name, value] of Object.entries(values)) {
    const field = form.locator(`[name="${name}"]`);
    if ((await field.evaluate((node) => node.tagName)) === "SELECT") await field.selectOption(value);
    else await field.fill(value);
  }
  await form.getByRole("button", { name: button, exact: true }).click();
  return form;
}

function userRow(page, name) {
  return page.locator(`#admin-window tr[data-user="${name}"]`);
}

async function openPanel(page) {
  await page.click('.top-actions [data-action="btn-admin"]');
  await page.locator("#admin-window .admin-table").waitFor();
}

describe("administrator's panel", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp();
  });

  test("create a user: refusals keep the form, then the user is listed with its quota", async (t) => {
    const admin = await apiUser(app, "boss", { role: "admin" });
    await withPage(t, app, { user: admin }, async (page) => {
      await openPanel(page);
      await page.click("#admin-add-user");
      // Each refusal is told before any request and leaves the form open with what was typed.
      const refusals = [
        [{ username: "anna", email: "", password: "secret1" }, "Заполните обязательные поля"],
        [{ username: "  ", email: "a@example.test", password: "secret1" }, "Заполните обязательные поля"],
        [{ username: "anna", email: "a@example.test", password: "12345" }, "Пароль минимум 6 символов"],
      ];
      for (const [values, text] of refusals) {
        await fillForm(page, "admin-create", values, "Создать");
        await expectToast(page, text);
        assert.equal(await page.locator("#admin-create").count(), 1, text);
      }
      await fillForm(page, "admin-create", { username: " anna ", email: " a@example.test ", password: "secret1", fullname: " Анна К ", quota_mb: "500", role: "admin" }, "Создать");
      await expectToast(page, "Пользователь создан");
      await userRow(page, "anna").waitFor();
      assert.match(await userRow(page, "anna").textContent(), /a@example\.test.*admin.*Анна К.*0 Б \/ 500 МБ/);
      const anna = (await usersByName(app, admin)).anna;
      assert.deepEqual([anna.email, anna.fullname, anna.role, anna.quota_bytes], ["a@example.test", "Анна К", "admin", 500 * 1048576]);

      // A name that exists is refused with the server's own text.
      await page.click("#admin-add-user");
      await fillForm(page, "admin-create", { username: "anna", email: "b@example.test", password: "secret1" }, "Создать");
      await expectToast(page, "User exists");
      await page.locator("#admin-create").getByRole("button", { name: "Отмена" }).click();
      assert.equal(page.errors.length, 0);
    });
  });

  test("quotas round-trip between МБ and ГБ, and 'Весь диск' clears them", async (t) => {
    const admin = await apiUser(app, "root1", { role: "admin" });
    await apiUser(app, "quoted");
    await withPage(t, app, { user: admin }, async (page) => {
      await openPanel(page);
      // [typed value, unit, bytes stored, how the form shows it again, list text]
      const cases = [
        ["2", "ГБ", 2147483648, ["2", "ГБ"], "2 ГБ"],
        ["1536", "МБ", 1536 * 1048576, ["1536", "МБ"], "1.5 ГБ"],
        ["2048", "МБ", 2147483648, ["2", "ГБ"], "2 ГБ"],
        ["0", "ГБ", 0, ["", "МБ"], "весь диск"],
      ];
      for (const [value, unit, bytes, shown, listed] of cases) {
        await userRow(page, "quoted").getByRole("button", { name: "Квота", exact: true }).click();
        await fillForm(page, "admin-quota", { value, unit }, "Сохранить");
        await expectToast(page, "Квота сохранена");
        await page.locator("#admin-quota").waitFor({ state: "detached" });
        assert.equal((await usersByName(app, admin)).quoted.quota_bytes, bytes, `${value} ${unit}`);
        await userRow(page, "quoted").locator(".admin-usage", { hasText: listed }).waitFor();
        await userRow(page, "quoted").getByRole("button", { name: "Квота", exact: true }).click();
        const form = page.locator("#admin-quota");
        assert.deepEqual([await form.locator('[name="value"]').inputValue(), await form.locator('[name="unit"]').inputValue()], shown, `${value} ${unit}`);
        await form.getByRole("button", { name: "Отмена" }).click();
      }
      await userRow(page, "quoted").getByRole("button", { name: "Квота", exact: true }).click();
      await fillForm(page, "admin-quota", { value: "3", unit: "ГБ" }, "Сохранить");
      await expectToast(page, "Квота сохранена");
      await userRow(page, "quoted").getByRole("button", { name: "Квота", exact: true }).click();
      await page.locator("#admin-quota").getByRole("button", { name: "Весь диск" }).click();
      await page.locator("#admin-quota").waitFor({ state: "detached" });
      await userRow(page, "quoted").locator(".admin-usage", { hasText: "весь диск" }).waitFor();
      assert.equal((await usersByName(app, admin)).quoted.quota_bytes, 0);
    });
  });

  test("role, password and profile: confirmations, refusals and the server's answers", async (t) => {
    const admin = await apiUser(app, "root2", { role: "admin" });
    const target = await apiUser(app, "petya");
    await withPage(t, app, { user: admin }, async (page) => {
      await openPanel(page);
      // The role changes only after the confirmation.
      await userRow(page, "petya").getByRole("button", { name: "Роль", exact: true }).click();
      await page.locator(".generic-modal", { hasText: "Сменить роль petya на admin?" }).waitFor();
      await page.locator(".generic-modal").getByRole("button", { name: "Отмена" }).click();
      assert.equal((await usersByName(app, admin)).petya.role, "user");
      await userRow(page, "petya").getByRole("button", { name: "Роль", exact: true }).click();
      await page.locator(".generic-modal").getByRole("button", { name: "Сменить" }).click();
      await expectToast(page, "Роль изменена");
      await userRow(page, "petya").locator(".role-tag", { hasText: "admin" }).waitFor();
      // The server refuses the administrator's own role and the page shows why.
      await userRow(page, "root2").getByRole("button", { name: "Роль", exact: true }).click();
      await page.locator(".generic-modal").getByRole("button", { name: "Сменить" }).click();
      await expectToast(page, "Cannot change own role");

      const passwords = [
        [{ password: "12345", repeat: "12345" }, "Пароль минимум 6 символов", true],
        [{ password: "newpass1", repeat: "newpass2" }, "Пароли не совпадают", true],
        [{ password: "newpass1", repeat: "newpass1" }, "Пароль для petya установлен", false],
      ];
      await userRow(page, "petya").getByRole("button", { name: "Пароль", exact: true }).click();
      for (const [values, text, stays] of passwords) {
        await fillForm(page, "admin-password", values, "Установить");
        await expectToast(page, text);
        if (!stays) await page.locator("#admin-password").waitFor({ state: "detached" });
        else assert.equal(await page.locator("#admin-password").count(), 1);
      }
      // The reset ended the target's sessions.
      const status = await fetch(`${app.baseUrl}/api/files`, { headers: { Cookie: `session_token=${target.token}` } });
      assert.equal(status.status, 401);

      await userRow(page, "petya").getByRole("button", { name: "Правка", exact: true }).click();
      await fillForm(page, "admin-profile", { email: "  " }, "Сохранить");
      await expectToast(page, "Email обязателен");
      await fillForm(page, "admin-profile", { email: "p@example.test", fullname: "Пётр", bio: "тестировщик" }, "Сохранить");
      await expectToast(page, "Профиль обновлён");
      await userRow(page, "petya").locator("td", { hasText: "Пётр" }).waitFor();
      const petya = (await usersByName(app, admin)).petya;
      assert.deepEqual([petya.email, petya.fullname, petya.bio], ["p@example.test", "Пётр", "тестировщик"]);
    });
  });

  test("deleting asks first, then removes the user and their usage from the list", async (t) => {
    const admin = await apiUser(app, "root3", { role: "admin" });
    const doomed = await apiUser(app, "doomed");
    await doomed.upload("", { "big.bin": Buffer.alloc(300 * 1024, 7) });
    await withPage(t, app, { user: admin }, async (page) => {
      await openPanel(page);
      await userRow(page, "doomed").locator(".admin-usage", { hasText: "300 КБ" }).waitFor();
      await userRow(page, "doomed").getByRole("button", { name: "Удалить", exact: true }).click();
      await page.locator(".generic-modal", { hasText: "УДАЛИТЬ пользователя doomed и ВСЕ его файлы?" }).waitFor();
      await page.locator(".generic-modal").getByRole("button", { name: "Отмена" }).click();
      assert.ok((await usersByName(app, admin)).doomed, "cancelling keeps the user");
      await userRow(page, "doomed").getByRole("button", { name: "Удалить", exact: true }).click();
      await page.locator(".generic-modal .btn-danger").click();
      await expectToast(page, "Пользователь удалён");
      await userRow(page, "doomed").waitFor({ state: "detached" });
      assert.equal((await usersByName(app, admin)).doomed, undefined);
    });
  });

  test("a disk quota and a user quota are saved and read back in the audit log", async (t) => {
    const admin = await apiUser(app, "root4", { role: "admin" });
    await apiUser(app, "logged");
    await withPage(t, app, { user: admin }, async (page) => {
      await openPanel(page);
      await userRow(page, "logged").getByRole("button", { name: "Квота", exact: true }).click();
      await fillForm(page, "admin-quota", { value: "250", unit: "МБ" }, "Сохранить");
      await expectToast(page, "Квота сохранена");
      await screen(page, "admin-users");

      await page.click('#admin-window [data-tab="disks"]');
      const main = page.locator('#admin-window tr[data-disk=""]');
      await main.waitFor();
      assert.match(await main.textContent(), /Основной диск.*%/);
      await main.locator(".disk-quota").fill("1.5");
      await main.getByRole("button", { name: "Сохранить" }).click();
      await expectToast(page, "Квота диска сохранена");
      await page.locator('#admin-window tr[data-disk=""] .disk-quota').waitFor();
      assert.equal(await page.locator('#admin-window tr[data-disk=""] .disk-quota').inputValue(), "1.5");
      const disks = await (await fetch(`${app.baseUrl}/api/admin/disks`, { headers: { Cookie: `session_token=${admin.token}` } })).json();
      assert.equal(disks.find((disk) => disk.path === "").quota_bytes, Math.round(1.5 * 1073741824));
      await screen(page, "admin-disks");

      // The audit rows are written in the background: reopen the tab until they are there.
      let text = "";
      for (let attempt = 0; attempt < 20 && !/SET_DISK_QUOTA/.test(text); attempt++) {
        await page.click('#admin-window [data-tab="logs"]');
        await page.locator("#admin-window .admin-table").waitFor();
        text = await page.locator("#admin-window .admin-table").textContent();
        if (!/SET_DISK_QUOTA/.test(text)) await page.waitForTimeout(100);
      }
      assert.match(text, /root4\s*SET_DISK_QUOTA/);
      assert.match(text, /root4\s*SET_QUOTA.*logged/);
      await screen(page, "admin-logs");

      // The disk tab opens straight from the settings window too.
      await page.click("#admin-close");
      await page.click('.top-actions [data-action="btn-settings"]');
      await page.click("#set-disk-quotas");
      await page.locator('#admin-window [data-tab="disks"].active').waitFor();
      await page.locator('#admin-window tr[data-disk=""]').waitFor();
    });
  });

  test("the own password change refuses bad input, shows the server's answer and takes effect", async (t) => {
    const admin = await apiUser(app, "root5", { role: "admin" });
    const made = await fetch(`${app.baseUrl}/api/admin/create-user`, {
      method: "POST",
      headers: { Cookie: `session_token=${admin.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ username: "changer", email: "c@example.test", password: "oldpass1" }),
    });
    assert.equal(made.status, 201);
    const user = await apiUser(app, "changer");
    const login = (password) =>
      fetch(`${app.baseUrl}/api/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ username: "changer", password }) }).then((r) => r.status);
    await withPage(t, app, { user }, async (page) => {
      await page.click('.top-actions [data-action="btn-settings"]');
      await page.click("#set-password");
      // [current, new, repeat, message]; every refusal keeps the window open.
      const refusals = [
        ["", "newpass1", "newpass1", "Заполните поля пароля"],
        ["oldpass1", "short", "short", "Новый пароль минимум 6 символов"],
        ["oldpass1", "newpass1", "newpass2", "Пароли не совпадают"],
        ["wrongpw1", "newpass1", "newpass1", "Invalid current password"],
      ];
      for (const [current, next, repeat, text] of refusals) {
        await fillForm(page, "password-change", { current, next, repeat }, "Сменить");
        await expectToast(page, text);
        assert.equal(await page.locator("#password-change").count(), 1, text);
      }
      await fillForm(page, "password-change", { current: "oldpass1", next: "newpass1", repeat: "newpass1" }, "Сменить");
      await expectToast(page, "Пароль изменён");
      await page.locator("#password-change").waitFor({ state: "detached" });
    });
    assert.deepEqual([await login("oldpass1"), await login("newpass1")], [401, 200]);
  });

  test("a plain user never sees the panel", async (t) => {
    const user = await apiUser(app, "plain");
    await withPage(t, app, { user }, async (page) => {
      for (const selector of ['[data-action="btn-admin"]', "#set-disk-quotas"]) {
        assert.equal(await page.locator(selector).first().isVisible(), false, selector);
      }
      await page.click('.top-actions [data-action="btn-settings"]');
      assert.equal(await page.locator("#set-disk-quotas").isVisible(), false);
      assert.equal(await page.locator("#admin-window").count(), 0);
    });
  });
});

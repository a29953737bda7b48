// The app passwords section of the settings window: a password is made there and shown once,
// works for WebDAV at once, is listed with its last use, and stops working when revoked.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { apiUser, expectToast, skip, startApp, withPage } from "./harness.mjs";

describe("app passwords in the settings window", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp();
  });

  test("create, see once, use, see the last use, revoke", async (t) => {
    const user = await apiUser(app, "mounter");
    const propfind = (password) => fetch(`${app.baseUrl}/dav/`, {
      method: "PROPFIND",
      headers: { Depth: "0", Authorization: "Basic " + Buffer.from(`mounter:${password}`).toString("base64") },
    }).then((response) => response.status);
    await withPage(t, app, { user }, async (page) => {
      await page.click('.top-actions [data-action="btn-settings"]');
      await page.locator("#settings-window").waitFor();
      await page.locator("#set-app-passwords .hint", { hasText: "Паролей приложений нет" }).waitFor();
      assert.match(await page.textContent("#set-app-passwords"), new RegExp(`${app.baseUrl}/dav/`));
      await page.fill("#set-app-password-name", "Ноутбук");
      await page.click("#set-app-password-create");
      const shown = page.locator("#set-app-password-value");
      await shown.waitFor();
      const password = await shown.inputValue();
      assert.match(password, /^[0-9a-f]{64}$/);
      const row = page.locator("#set-app-passwords .app-password", { hasText: "Ноутбук" });
      await row.waitFor();
      assert.match(await row.textContent(), /использован ни разу/);
      assert.equal(await propfind(password), 207);

      // Opened again, the window lists the password with its use and no longer shows it.
      await page.click("#settings-cancel");
      await page.click('.top-actions [data-action="btn-settings"]');
      await page.locator("#set-app-passwords .app-password", { hasText: "Ноутбук" }).waitFor();
      assert.equal(await page.locator("#set-app-password-value").count(), 0);
      assert.doesNotMatch(await row.textContent(), /ни разу/);
      assert.ok(!(await page.content()).includes(password), "the token is shown only once");

      await row.getByRole("button", { name: "Отозвать" }).click();
      await expectToast(page, "Пароль «Ноутбук» отозван");
      await page.locator("#set-app-passwords .hint", { hasText: "Паролей приложений нет" }).waitFor();
      assert.equal(await propfind(password), 401);
    });
  });
});

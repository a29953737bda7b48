// Sharing folders: the dialog grants and revokes, and a second browser logged in as the
// recipient sees the shared folders as entries at its root, with the owner and the rights, and
// works in them within those rights.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { apiUser, entry, expectNames, expectToast, screen, skip, startApp, withPage } from "./harness.mjs";

async function openDialog(page) {
  await page.click('.top-actions [data-action="btn-share"]');
  await page.locator("#share-window").waitFor();
}

describe("sharing folders", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp();
  });

  test("a read-only share and one for everyone, seen by the recipients and revoked", async (t) => {
    const olga = await apiUser(app, "olga");
    const boss = await apiUser(app, "boss", { role: "admin" });
    const ivan = await apiUser(app, "ivan");
    await olga.upload("", { "docs/plan.txt": "план", "private/secret.txt": "тайна" });
    await boss.upload("", { "common/readme.txt": "всем" });

    await withPage(t, app, { user: olga }, async (page) => {
      await openDialog(page);
      await page.locator("#share-grants", { hasText: "Прав пока нет" }).waitFor();
      // A plain user shares only their own folders and cannot open one to everyone.
      assert.equal(await page.locator("#share-everyone").count(), 0);
      await page.selectOption("#share-grantee", "ivan");
      await page.fill("#share-path", "docs");
      for (const id of ["#share-read", "#share-download"]) await page.uncheck(id);
      await page.click("#share-grant");
      await expectToast(page, "Выберите хотя бы одно право");
      await page.check("#share-read");
      await page.click("#share-grant");
      await expectToast(page, "Право выдано");
      const row = page.locator('#share-grants .grant[data-grantee="ivan"]');
      await row.waitFor();
      assert.match(await row.textContent(), /ivan→olga\/docsпросмотрОтозвать/);
      await screen(page, "share-dialog");
    });

    await withPage(t, app, { user: boss }, async (page) => {
      await openDialog(page);
      await page.check("#share-everyone");
      assert.equal(await page.locator("#share-grantee").isDisabled(), true);
      await page.fill("#share-path", "common");
      await page.click("#share-grant");
      await expectToast(page, "Право выдано");
      await page.locator('#share-grants .grant[data-grantee="*"]', { hasText: "★ Все пользователи" }).waitFor();
    });

    // A user made after the grant to everyone sees it too.
    const late = await apiUser(app, "late");
    const seen = [
      [ivan, ["common", "docs"], ["от boss • всем · просмотр • скачивание", "от olga · просмотр"]],
      [late, ["common"], ["от boss • всем · просмотр • скачивание"]],
    ];
    for (const [user, names, details] of seen) {
      await withPage(t, app, { user }, async (page) => {
        await expectNames(page, names);
        for (const [index, name] of names.entries()) {
          const text = await entry(page, name).textContent();
          assert.ok(text.includes("Общая папка") && text.includes(details[index]), `${user.username}: ${text}`);
        }
      });
    }

    await withPage(t, app, { user: ivan }, async (page) => {
      await page.click('.top-actions [data-action="btn-shared"]');
      const received = page.locator("#shared-list .grant");
      await received.nth(1).waitFor();
      assert.deepEqual(await received.allTextContents(), ["boss/commonвсемпросмотр • скачиваниеОткрыть", "olga/docsпросмотрОткрыть"]);
      await page.locator("#shared-window").getByRole("button", { name: "Закрыть" }).click();
      await entry(page, "docs").click();
      await page.locator("#preview-panel", { hasText: "Права: просмотр" }).waitFor();
      await entry(page, "docs").dblclick();
      await expectNames(page, ["plan.txt"]);
      assert.match(await page.textContent("#status-path"), /olga/);
      // The share is read-only: writing is refused in the page before any request.
      await page.click("#btn-upload");
      await expectToast(page, "Каталог доступен только для чтения");
      await screen(page, "share-opened");
      // Up at the share root leads back to the own root, never into the owner's other folders.
      await page.click("#btn-up");
      await expectNames(page, ["common", "docs"]);
    });

    await withPage(t, app, { user: olga }, async (page) => {
      await openDialog(page);
      await page.locator('#share-grants .grant[data-grantee="ivan"]').getByRole("button", { name: "Отозвать" }).click();
      await page.locator(".generic-modal", { hasText: "Отозвать доступ ivan к olga/docs?" }).waitFor();
      await page.locator(".generic-modal .btn-danger").click();
      await expectToast(page, "Доступ отозван");
      await page.locator("#share-grants", { hasText: "Прав пока нет" }).waitFor();
    });
    await withPage(t, app, { user: ivan }, async (page) => {
      await expectNames(page, ["common"]);
    });
  });

  test("the administrator shares for a user from the user's row, refusing the same owner and recipient", async (t) => {
    const admin = await apiUser(app, "chief", { role: "admin" });
    await apiUser(app, "masha");
    await withPage(t, app, { user: admin }, async (page) => {
      await page.click('.top-actions [data-action="btn-admin"]');
      await page.locator('#admin-window tr[data-user="masha"]').getByRole("button", { name: "Доступ", exact: true }).click();
      await page.locator("#share-window", { hasText: "Права доступа к каталогам" }).waitFor();
      assert.equal(await page.inputValue("#share-grantee"), "masha");
      await page.locator("#share-window select").first().selectOption("masha");
      await page.click("#share-grant");
      await expectToast(page, "Владелец и получатель должны различаться");
      await page.locator("#share-grants .grant").first().waitFor();
      assert.equal(await page.locator('#share-grants .grant[data-grantee="masha"]').count(), 0);
    });
  });

  test("a user without shares sees no share entries", async (t) => {
    // A server of its own: the other tests share folders with everyone.
    const alone = await startApp();
    const loner = await apiUser(alone, "loner");
    await loner.mkdir("", "own");
    await withPage(t, alone, { user: loner }, async (page) => {
      await expectNames(page, ["own"]);
      assert.equal(await page.locator('.top-actions [data-action="btn-shared"]').isVisible(), false);
    });
  });
});

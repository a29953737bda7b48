// Remote devices at the own root: made from the menu, shown with their state, refused while
// offline, removed after the confirmation; with agents switched off none of it is offered.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { answerModal, apiUser, entry, expectNames, expectToast, menuPick, screen, skip, startApp, withPage } from "./harness.mjs";

describe("remote devices", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp({ agents_enabled: true });
  });

  test("a new device is listed offline, refuses opening, and is deleted after asking", async (t) => {
    const user = await apiUser(app, "owner");
    await user.mkdir("", "docs");
    await withPage(t, app, { user }, async (page) => {
      // Every user starts with one default device.
      await expectNames(page, ["Мой компьютер", "docs"]);
      // [typed name, the root afterwards]: an empty name gets the default one; the kit folder
      // of the agent programs appears with the first new device.
      const cases = [
        ["Ноутбук", ["Мой компьютер", "Ноутбук", "ZD Agent", "docs"]],
        ["", ["Мой компьютер", "Ноутбук", "Мой компьютер", "ZD Agent", "docs"]],
      ];
      for (const [typed, names] of cases) {
        await menuPick(page, null, "Новое устройство");
        await answerModal(page, typed);
        await expectToast(page, "Устройство создано. Скачайте комплект агента.");
        await expectNames(page, names);
      }
      assert.match(await entry(page, "Ноутбук").textContent(), /Удалённый ПК.*офлайн/);
      await screen(page, "devices-root");
      await entry(page, "Ноутбук").dblclick();
      await expectToast(page, "Устройство офлайн — запустите агент на компьютере");

      await menuPick(page, "Ноутбук", "Удалить устройство");
      await page.locator(".generic-modal", { hasText: "Удалить устройство «Ноутбук»? Агент потеряет доступ." }).waitFor();
      await page.locator(".generic-modal .btn-danger").click();
      await expectToast(page, "Устройство удалено");
      await expectNames(page, ["Мой компьютер", "Мой компьютер", "ZD Agent", "docs"]);
    });
  });

  test("with agents switched off there are no devices and no 'Новое устройство'", async (t) => {
    const plain = await startApp();
    const user = await apiUser(plain, "nodevices");
    await user.mkdir("", "own");
    await withPage(t, plain, { user }, async (page) => {
      await expectNames(page, ["own"]);
      const view = await page.locator("#file-view").boundingBox();
      await page.mouse.click(view.x + view.width / 2, view.y + view.height - 10, { button: "right" });
      await page.locator("#context-menu .menu-item").first().waitFor();
      assert.equal(await page.locator("#context-menu .menu-item", { hasText: "Новое устройство" }).count(), 0);
    });
  });
});

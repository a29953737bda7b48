// The office entry: the catalog lists the documents of the own storage and of connected shared
// folders, connects and disconnects folders, and opens documents in the office site (here a
// local page that records the query it was opened with).

import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";

import { apiUser, entry, expectToast, menuPick, screen, skip, startApp, withPage } from "./harness.mjs";

describe("office catalog", { skip }, () => {
  let app;
  let site;
  const opened = [];
  before(async () => {
    app = await startApp({ office_integration_enabled: true });
    site = http.createServer((request, response) => {
      opened.push(new URL(request.url, "http://127.0.0.1").searchParams);
      response.end("<!doctype html><title>office</title>");
    });
    await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  });
  after(() => site?.close());

  // Waits until the office site was opened and returns the query it got.
  async function nextOpening(context, count) {
    const popup = await context.waitForEvent("page");
    await popup.waitForLoadState();
    await popup.close();
    while (opened.length < count) await new Promise((resolve) => setTimeout(resolve, 20));
    return Object.fromEntries(opened[count - 1]);
  }

  test("two connected folders list their documents and open them with the query", async (t) => {
    const olga = await apiUser(app, "olga");
    const writer = await apiUser(app, "writer");
    await olga.upload("", { "finance/budget.xlsx": "x", "hr/staff.docx": "y", "hr/photo.png": "z" });
    for (const path of ["finance", "hr"]) {
      const response = await fetch(`${app.baseUrl}/api/admin/grants`, {
        method: "POST",
        headers: { Cookie: `session_token=${olga.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ owner: "olga", grantee: "writer", path, can_read: true, can_download: true, can_write: false }),
      });
      assert.ok(response.ok, path);
    }
    await writer.upload("", { "notes.odt": "n" });
    const base = `http://127.0.0.1:${site.address().port}/office/`;
    await withPage(t, app, { user: writer, storage: { zdOfficeBase: base } }, async (page) => {
      await entry(page, "Офис").waitFor();
      await entry(page, "Офис").dblclick();
      const docs = page.locator("#office-docs");
      await docs.locator(".office-item", { hasText: "notes.odt" }).waitFor();
      assert.equal(await docs.locator(".office-item", { hasText: "budget.xlsx" }).count(), 0);

      await page.click("#office-dirs-toggle");
      for (const path of ["finance", "hr"]) {
        const row = page.locator(`#office-dirs .office-dir[data-owner="olga"][data-path="${path}"]`);
        assert.match(await row.textContent(), /общий/);
        await row.getByRole("button", { name: "Подключить" }).click();
        await expectToast(page, "Каталог подключён к офису");
        await row.getByRole("button", { name: "Отключить" }).waitFor();
      }
      await docs.locator(".office-item", { hasText: "staff.docx" }).waitFor();
      const groups = await docs.locator(".office-group-title").allTextContents();
      assert.deepEqual([...groups].sort(), ["📁 olga/finance", "📁 olga/hr", "📁 writer/"]);
      assert.equal(await docs.locator(".office-item", { hasText: "photo.png" }).count(), 0);
      await screen(page, "office-catalog");

      // [document, query the site receives]
      const cases = [
        ["staff.docx", { open: "staff.docx", dir: "hr", owner: "olga" }],
        ["notes.odt", { open: "notes.odt", owner: "writer" }],
      ];
      for (const [name, query] of cases) {
        const waiting = nextOpening(page.context(), opened.length + 1);
        await docs.locator(".office-item", { hasText: name }).getByRole("button", { name: "Открыть" }).click();
        assert.deepEqual(await waiting, query, name);
      }

      const hr = page.locator('#office-dirs .office-dir[data-path="hr"]');
      await hr.getByRole("button", { name: "Отключить" }).click();
      await expectToast(page, "Каталог отключён");
      await docs.locator(".office-item", { hasText: "staff.docx" }).waitFor({ state: "detached" });

      // From the file panel: a file at the root goes without "dir".
      await page.click("#office-close");
      const waiting = nextOpening(page.context(), opened.length + 1);
      await menuPick(page, "notes.odt", "Открыть в офисе");
      assert.deepEqual(await waiting, { open: "notes.odt", owner: "writer" });
      assert.equal(await page.locator('.top-actions [data-action="btn-office"]').isVisible(), true);
    });
  });

  test("without the integration there is no office entry, no toolbar link, and every office action says so", async (t) => {
    const plain = await startApp();
    const user = await apiUser(plain, "nooffice");
    await user.mkdir("", "own");
    await user.upload("", { "report.docx": "d" });
    await withPage(t, plain, { user }, async (page) => {
      await entry(page, "own").waitFor();
      assert.equal(await entry(page, "Офис").count(), 0);
      assert.equal(await page.locator('.top-actions [data-action="btn-office"]').isVisible(), false);
      const popups = [];
      page.context().on("page", (popup) => popups.push(popup.url()));
      await menuPick(page, "report.docx", "Открыть в офисе");
      await expectToast(page, "Интеграция с офисом отключена");
      await page.locator(".toast").first().waitFor({ state: "detached", timeout: 10000 });
      await entry(page, "report.docx").click();
      await page.locator("#preview-panel button", { hasText: "В офисе" }).click();
      await expectToast(page, "Интеграция с офисом отключена");
      assert.deepEqual(popups, []);
    });
  });
});

// A remote device in the file panel, against the real agent program: the user's default device
// is served by `zda` from a temporary folder, and the page browses it, changes it, previews,
// uploads and downloads its files, copies folders between the storage and the device through
// the second panel, and meets the device going away while it is open.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { agentBinary, startAgent, tempFolder } from "../support/zda_agent.mjs";
import { answerModal, apiUser, entry, expectNames, expectToast, menuPick, screen, skip as noBrowser, startApp, withPage } from "./harness.mjs";

const skip = noBrowser || (agentBinary ? false : "the agent program is not built");
const sha = (data) => createHash("sha256").update(data).digest("hex");

// A 2×2 PNG, enough for the browser to decode a picture.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

async function until(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The names listed in the second panel, once they are these.
async function expectFrameNames(page, want) {
  const names = page.frameLocator("#panel2-frame").locator("#file-view [data-i] .name");
  await until(async () => JSON.stringify((await names.allTextContents()).map((s) => s.trim())) === JSON.stringify(want), `second panel shows ${JSON.stringify(want)}`, 5000).catch(async (error) => {
    throw new Error(`${error.message}; it shows ${JSON.stringify(await names.allTextContents())}`);
  });
}

describe("a remote device in the panel", { skip }, () => {
  let app;
  let user;
  let shared;
  let agent;
  let device;

  const online = async () => {
    const response = await fetch(`${app.baseUrl}/api/agents`, { headers: { Cookie: `session_token=${user.token}` } });
    return (await response.json()).agents.find((a) => a.id === device.id)?.is_online === true;
  };
  async function connect() {
    agent = await startAgent({
      config: { server_url: device.server_url, token: device.token, allowed_root: shared, reconnect_delay_seconds: 1 },
    });
    await until(online, "the agent connects");
  }
  // Opens the default device from the own root and waits for its listing.
  async function openDevice(page, names) {
    await entry(page, "Мой компьютер").dblclick();
    await expectNames(page, names);
  }

  before(async () => {
    app = await startApp({ agents_enabled: true });
    user = await apiUser(app, "kai");
    const response = await fetch(`${app.baseUrl}/api/agents`, { headers: { Cookie: `session_token=${user.token}` } });
    const list = await response.json();
    device = { ...list.agents[0], server_url: list.server_url };
    shared = await tempFolder("zd-device-");
    await connect();
  });
  after(async () => {
    await agent?.kill();
  });

  test("browse, sort, make, rename and delete on the device", async (t) => {
    await fs.mkdir(path.join(shared, "Папка 10", "внутри"), { recursive: true });
    await fs.mkdir(path.join(shared, "Папка 9"));
    await fs.writeFile(path.join(shared, "заметка.txt"), "с устройства\n");
    await fs.writeFile(path.join(shared, "Папка 10", "внутри", "b.txt"), "bb");
    await withPage(t, app, { user }, async (page) => {
      await openDevice(page, ["Папка 9", "Папка 10", "заметка.txt"]);
      assert.match(await page.locator("#status-path").textContent(), /🖥 Мой компьютер/);
      assert.equal(await page.locator("#status-disk").textContent(), "Диск: удалённый ПК");
      assert.match(await entry(page, "заметка.txt").textContent(), /\d{2}\.\d{2}\.\d{4}|\d{4}-\d{2}-\d{2} \d{2}:\d{2}/);
      await screen(page, "device-panel");

      // Names in Russian order with numbers by value; the size column orders by size.
      await page.click('#list-head [data-sort="name"]');
      await expectNames(page, ["Папка 10", "Папка 9", "заметка.txt"]);
      await page.click('#list-head [data-sort="name"]');

      await entry(page, "Папка 10").dblclick();
      await expectNames(page, ["внутри"]);
      await entry(page, "внутри").dblclick();
      await expectNames(page, ["b.txt"]);
      await page.keyboard.press("Backspace");
      await expectNames(page, ["внутри"]);
      await page.keyboard.press("Backspace");
      await expectNames(page, ["Папка 9", "Папка 10", "заметка.txt"]);

      await menuPick(page, null, "Создать папку");
      await answerModal(page, "новая");
      await expectNames(page, ["новая", "Папка 9", "Папка 10", "заметка.txt"]);
      assert.ok((await fs.stat(path.join(shared, "новая"))).isDirectory());

      await menuPick(page, null, "Создать текстовый файл");
      await answerModal(page, "пустой . txt");
      await expectNames(page, ["новая", "Папка 9", "Папка 10", "заметка.txt", "пустой.txt"]);
      assert.equal((await fs.stat(path.join(shared, "пустой.txt"))).size, 0);
      // A file of that name is never emptied by "creating" it again.
      await menuPick(page, null, "Создать текстовый файл");
      await answerModal(page, "заметка.txt");
      await expectToast(page, "Не удалось создать файл: файл с таким именем уже есть");
      assert.equal(await fs.readFile(path.join(shared, "заметка.txt"), "utf8"), "с устройства\n");

      await menuPick(page, "пустой.txt", "Переименовать");
      await answerModal(page, "пустой2.txt");
      await expectNames(page, ["новая", "Папка 9", "Папка 10", "заметка.txt", "пустой2.txt"]);
      // Renaming onto an existing name is the device's refusal, shown after its prefix.
      await menuPick(page, "пустой2.txt", "Переименовать");
      await answerModal(page, "заметка.txt");
      await page.locator(".toast", { hasText: "Не удалось переименовать: " }).first().waitFor();

      await menuPick(page, "новая", "Удалить");
      await answerModal(page);
      await entry(page, "пустой2.txt").locator("input[type=checkbox]").check();
      await entry(page, "Папка 9").locator("input[type=checkbox]").check();
      await page.keyboard.press("Delete");
      await answerModal(page);
      await expectNames(page, ["Папка 10", "заметка.txt"]);
      assert.deepEqual((await fs.readdir(shared)).sort(), ["Папка 10", "заметка.txt"].sort());

      // Storage-only actions are not offered for device entries.
      await entry(page, "заметка.txt").click({ button: "right" });
      const items = await page.locator("#context-menu .menu-item").allTextContents();
      assert.ok(!items.some((text) => /Архивировать|Распаковать|в офисе/.test(text)), JSON.stringify(items));
      await page.keyboard.press("Escape");

      // The device's crumb leads back to the own storage.
      await page.locator("#status-path").getByText("🖥 Мой компьютер").click();
      await expectNames(page, ["Мой компьютер", "ZD Agent"]);
    });
  });

  test("previews, a 50 MiB upload with progress and its download byte for byte, ranges", async (t) => {
    await fs.writeFile(path.join(shared, "фото.png"), png);
    await fs.writeFile(path.join(shared, "readme.txt"), "текст с устройства\n");
    const work = await tempFolder("zd-upload-");
    const big = Buffer.alloc(50 * 1024 * 1024);
    for (let i = 0; i < big.length; i += 4096) big.writeUInt32LE((i * 2654435761) >>> 0, i);
    await fs.writeFile(path.join(work, "большой.bin"), big);
    await withPage(t, app, { user }, async (page) => {
      await openDevice(page, ["Папка 10", "заметка.txt", "фото.png", "readme.txt"]);
      await entry(page, "фото.png").click();
      const picture = page.locator("#preview-body img").first();
      await picture.waitFor();
      await until(() => picture.evaluate((img) => img.complete && img.naturalWidth === 2), "the picture from the device decodes", 10000);
      assert.match(await picture.getAttribute("src"), /^\/api\/agents\/stream\?/);
      await entry(page, "readme.txt").click();
      await page.locator("#preview-body", { hasText: "текст с устройства" }).waitFor();

      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#btn-upload")]);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 20 * 1024 * 1024 });
      await chooser.setFiles(path.join(work, "большой.bin"));
      await page.waitForFunction(() => /из 50 МБ · \d+ %/.test(document.getElementById("transfer-text")?.textContent ?? ""));
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await expectToast(page, "Файл загружен");
      await expectNames(page, ["Папка 10", "большой.bin", "заметка.txt", "фото.png", "readme.txt"]);
      assert.equal(sha(await fs.readFile(path.join(shared, "большой.bin"))), sha(big));

      const [download] = await Promise.all([page.waitForEvent("download"), menuPick(page, "большой.bin", "Скачать")]);
      assert.equal(download.suggestedFilename(), "большой.bin");
      assert.equal(sha(await fs.readFile(await download.path())), sha(big));

      // A range of the device file, as a player or a resumed download asks for it.
      const ranged = await page.evaluate(async (id) => {
        const response = await fetch(`/api/agents/stream?agent_id=${id}&path=${encodeURIComponent("большой.bin")}`, { headers: { Range: "bytes=1048576-1048591" } });
        return { status: response.status, range: response.headers.get("Content-Range"), bytes: [...new Uint8Array(await response.arrayBuffer())] };
      }, device.id);
      assert.deepEqual(ranged, { status: 206, range: `bytes 1048576-1048591/${big.length}`, bytes: [...big.subarray(1048576, 1048592)] });
    });
    await fs.rm(path.join(shared, "большой.bin"));
  });

  test("a folder copied from the storage to the device and back through the second panel", async (t) => {
    await user.mkdir("", "альбом");
    await user.mkdir("", "обратно");
    await user.upload("альбом", { "a.txt": "первый", "вложенная/b.bin": Buffer.from([0, 1, 2, 255]), "вложенная/пустой.txt": "" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["Мой компьютер", "ZD Agent", "альбом", "обратно"]);
      await page.locator("#file-view").click({ position: { x: 5, y: 5 } }).catch(() => {});
      await page.keyboard.press("Control+F2");
      await page.waitForFunction(() => Boolean(/** @type {any} */ (document.getElementById("panel2-frame"))?.contentWindow?.zdPanelBridge?.ready?.()));
      const frame = page.frameLocator("#panel2-frame");
      await frame.locator("#file-view [data-i]", { hasText: "Мой компьютер" }).dblclick();
      await expectFrameNames(page, ["Папка 10", "заметка.txt", "фото.png", "readme.txt"]);
      await screen(page, "device-second-panel");

      await entry(page, "альбом").click();
      await page.keyboard.press("F5");
      await expectToast(page, "Копирование завершено: 1");
      await expectFrameNames(page, ["альбом", "Папка 10", "заметка.txt", "фото.png", "readme.txt"]);
      assert.equal(await fs.readFile(path.join(shared, "альбом", "a.txt"), "utf8"), "первый");
      assert.deepEqual([...(await fs.readFile(path.join(shared, "альбом", "вложенная", "b.bin")))], [0, 1, 2, 255]);
      assert.equal((await fs.stat(path.join(shared, "альбом", "вложенная", "пустой.txt"))).size, 0);

      // Back: from the device into another storage folder; a move leaves nothing on the device.
      await entry(page, "обратно").dblclick();
      await expectNames(page, []);
      await frame.locator("#file-view [data-i]", { hasText: "альбом" }).click();
      await frame.locator("#file-view").press("F6");
      await expectToast(page, "Перемещение завершено: 1");
      await expectNames(page, ["альбом"]);
      await expectFrameNames(page, ["Папка 10", "заметка.txt", "фото.png", "readme.txt"]);
      const back = app.storage("kai", "обратно", "альбом");
      assert.equal(await fs.readFile(path.join(back, "a.txt"), "utf8"), "первый");
      assert.deepEqual([...(await fs.readFile(path.join(back, "вложенная", "b.bin")))], [0, 1, 2, 255]);
      assert.equal((await fs.stat(path.join(back, "вложенная", "пустой.txt"))).size, 0);
    });
  });

  test("the device going away while it is open: a clear message, no hang, the way back works", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await openDevice(page, ["Папка 10", "заметка.txt", "фото.png", "readme.txt"]);
      await agent.kill();
      await until(async () => !(await online()), "the server sees the device gone", 10000);
      const started = Date.now();
      await entry(page, "Папка 10").dblclick();
      await page.locator("#file-view .error-row", { hasText: "Устройство офлайн — запустите агент на компьютере" }).waitFor({ timeout: 5000 });
      assert.ok(Date.now() - started < 5000);
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await expectNames(page, ["Мой компьютер", "ZD Agent", "альбом", "обратно"]);
      assert.match(await entry(page, "Мой компьютер").textContent(), /офлайн/);
      await entry(page, "Мой компьютер").dblclick();
      await expectToast(page, "Устройство офлайн — запустите агент на компьютере");
    });
    await connect();
  });
});

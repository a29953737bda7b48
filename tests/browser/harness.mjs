// Harness of the browser tests: one Chromium (Debian's, driven by playwright-core) per run, a
// fresh context per test, the real server from tests/support, and helpers that make users and
// files through the API as a client would.
//
// A failing test leaves a screenshot in $ZANDEL_BROWSER_FAILURES (default: a temporary folder,
// printed). With ZANDEL_SCREENS=<folder> the tests that show a main screen also save it there.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

import { chromium } from "playwright-core";

import { binary, createSession, startServer } from "../support/server.mjs";

export const chromiumPath = process.env.ZANDEL_CHROMIUM || "/usr/bin/chromium";

// Pass as `skip` of a describe: false when both the server and the browser are there.
export const skip = !binary
  ? "ZANDEL_BIN is not set: point it at the built zandel executable"
  : !fs.existsSync(chromiumPath)
    ? `${chromiumPath} is missing: run scripts/install-deps`
    : false;

const screensDir = process.env.ZANDEL_SCREENS || "";
const failuresDir =
  process.env.ZANDEL_BROWSER_FAILURES || path.join(os.tmpdir(), "zandel-browser-failures");

/** @type {import("playwright-core").Browser | null} */
let browser = null;

async function sharedBrowser() {
  browser ??= await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return browser;
}

after(async () => {
  await browser?.close();
  browser = null;
});

// Starts the server for a test file; `config` adds to its configuration.
export async function startApp(config = {}) {
  const server = await startServer({ config });
  return {
    server,
    baseUrl: server.baseUrl,
    storage: (...parts) => path.join(server.dir, "storage", ...parts),
  };
}

// An API client holding one user's session cookie. The user and the session are written into
// the database directly (as the API tests do), because the login limiter would refuse a
// test file's worth of logins from one address; the login window itself is tested through the
// page. Everything else goes through the API.
export async function apiUser(app, username, { role = "user" } = {}) {
  const base = app.baseUrl;
  const token = await createSession(path.join(app.server.dir, "zandel.db"), { username, role });
  await fs.promises.mkdir(app.storage(username), { recursive: true });
  const call = async (route, params = {}, init = {}) => {
    const query = new URLSearchParams(params).toString();
    const response = await fetch(`${base}${route}${query ? `?${query}` : ""}`, {
      ...init,
      headers: { ...init.headers, Cookie: `session_token=${token}` },
    });
    if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
    return response;
  };
  return {
    username,
    token,
    mkdir: (subDir, name) => call("/api/files/mkdir", { sub_dir: subDir, name }, { method: "POST" }),
    // Writes files through the upload route: {"a/b.txt": "content" or a Buffer}.
    async upload(subDir, files) {
      const form = new FormData();
      Object.entries(files).forEach(([name, content], index) => {
        form.append(`paths_${index}`, name);
        form.append("files", new Blob([content]), path.basename(name));
      });
      await call("/api/files/upload", { sub_dir: subDir }, { method: "POST", body: form });
    },
    async list(subDir = "") {
      return (await call("/api/files", { sub_dir: subDir })).json();
    },
    logout: () => call("/api/auth/logout", {}, { method: "POST" }),
  };
}

// A fresh browser context and page; `user` logs in through its cookie, without the login window.
export async function openPage(app, { user, viewport = { width: 1440, height: 900 }, storage = {} } = {}) {
  const context = await (await sharedBrowser()).newContext({ viewport, locale: "ru-RU" });
  if (user) {
    await context.addCookies([{ name: "session_token", value: user.token, url: app.baseUrl }]);
  }
  if (Object.keys(storage).length) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem("zd-test-seeded")) return;
      sessionStorage.setItem("zd-test-seeded", "1");
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, storage);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.errors = errors;
  await page.goto(app.baseUrl + "/");
  await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
  return { context, page };
}

// Runs `body` with a page; on failure saves a screenshot and rethrows.
export async function withPage(t, app, options, body) {
  const { context, page } = await openPage(app, options);
  try {
    await body(page);
    if (page.errors.length) throw new Error(`errors in the page: ${page.errors.join("; ")}`);
  } catch (error) {
    fs.mkdirSync(failuresDir, { recursive: true });
    const file = path.join(failuresDir, `${t.name.replace(/[^\p{L}\p{N}]+/gu, "-")}.png`);
    await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    console.error(`screenshot of the failure: ${file}`);
    throw error;
  } finally {
    await context.close();
  }
}

// Saves a screenshot of a main screen when ZANDEL_SCREENS asks for them.
export async function screen(page, name) {
  if (!screensDir) return;
  fs.mkdirSync(screensDir, { recursive: true });
  await page.screenshot({ path: path.join(screensDir, `${name}.png`), animations: "disabled" });
}

// The names of the entries shown, in order.
export function shownNames(page) {
  return page.$$eval("#file-view [data-i]", (items) =>
    items.map((item) => (item.querySelector(".name, .card-name")?.textContent ?? "").trim()),
  );
}

// Waits for a toast with exactly this text.
export async function expectToast(page, text) {
  await page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 5000 });
}

// Waits until the panel shows exactly these names.
export async function expectNames(page, names) {
  await page.waitForFunction(
    (want) => {
      const got = [...document.querySelectorAll("#file-view [data-i]")].map((item) =>
        (item.querySelector(".name, .card-name")?.textContent ?? "").trim(),
      );
      return JSON.stringify(got) === JSON.stringify(want);
    },
    names,
    { timeout: 5000 },
  ).catch(async () => {
    throw new Error(`shown ${JSON.stringify(await shownNames(page))}, wanted ${JSON.stringify(names)}`);
  });
}

// The row or card of an entry.
export function entry(page, name) {
  return page.locator("#file-view [data-i]").filter({
    has: page.locator(".name, .card-name").getByText(name, { exact: true }),
  });
}

// Answers the next generic modal: types `text` (when given) and accepts.
export async function answerModal(page, text) {
  const box = page.locator(".generic-modal .modal-box");
  await box.waitFor();
  if (text !== undefined) await box.locator("input").fill(text);
  await box.locator(".modal-actions .btn-primary, .modal-actions .btn-danger").click();
}

// Opens the context menu of an entry (or of the empty space when name is null) and picks an item.
export async function menuPick(page, name, label) {
  if (name === null) {
    const view = page.locator("#file-view");
    const box = await view.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height - 10, { button: "right" });
  } else {
    await entry(page, name).click({ button: "right" });
  }
  await page.locator("#context-menu .menu-item", { hasText: label }).first().click();
}

// The help page "/help": who sees which pane, escaping of every value, the embed mode, the
// caching headers, and the examples on the page checked by the programs they configure.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { before, describe, test } from "node:test";
import { promisify } from "node:util";

import { cookieHeader, createSession, makeTempDir, skip, startServer } from "../support/server.mjs";

const run = promisify(execFile);

async function helpPage(server, { token, query = "", method = "GET" } = {}) {
  const response = await fetch(`${server.baseUrl}/help${query}`, {
    method,
    headers: token ? cookieHeader(token) : {},
  });
  return { status: response.status, headers: response.headers, text: await response.text() };
}

// The text of the <pre id="...">, with the five entities htmlEscape writes turned back.
function preBlock(html, id) {
  const found = new RegExp(`<pre[^>]*id="${id}"[^>]*>([\\s\\S]*?)</pre>`).exec(html);
  assert.ok(found, `no block ${id}`);
  return found[1]
    .replaceAll("&lt;", "<")
    .replaceAll("&gt;", ">")
    .replaceAll("&#34;", '"')
    .replaceAll("&#39;", "'")
    .replaceAll("&amp;", "&");
}

async function hasProgram(name) {
  try {
    await run("sh", ["-c", `command -v ${name}`]);
    return true;
  } catch {
    return false;
  }
}

describe("help page", { skip }, () => {
  let server;
  let adminToken;
  let userToken;
  before(async () => {
    server = await startServer({
      config: {
        cookie_domain: "<script>alert(1)</script>",
        agent_server_url: "",
        use_https: true,
        agents_enabled: false,
      },
    });
    const db = path.join(server.dir, "zandel.db");
    adminToken = await createSession(db, { username: "root", role: "admin" });
    userToken = await createSession(db, { username: "ann", role: "user" });
  });

  test("each caller sees the panes meant for them", async () => {
    const cases = [
      { who: "nobody", token: null, admin: false, subtitle: null },
      { who: "user", token: () => userToken, admin: false, subtitle: "ann" },
      { who: "admin", token: () => adminToken, admin: true, subtitle: "root" },
    ];
    for (const { who, token, admin, subtitle } of cases) {
      const page = await helpPage(server, { token: token?.() });
      assert.equal(page.status, 200, who);
      assert.match(page.text, /id="pane-user"/, who);
      assert.match(page.text, /О сервисе/, who);
      assert.equal(/Администратору/.test(page.text), admin, who);
      assert.equal(/Текущий экземпляр/.test(page.text), admin, who);
      assert.equal(page.text.includes(server.dir), admin, `${who}: configuration values`);
      if (subtitle) assert.match(page.text, new RegExp(`Встроенная справка · пользователь <b>${subtitle}</b>`), who);
      else assert.doesNotMatch(page.text, /· пользователь/, who);
    }
  });

  test("answers with no-store headers and only to GET", async () => {
    const page = await helpPage(server);
    assert.equal(page.headers.get("content-type"), "text/html; charset=utf-8");
    assert.equal(page.headers.get("cache-control"), "no-store, no-cache, must-revalidate");
    assert.equal(page.headers.get("pragma"), "no-cache");
    assert.equal(page.headers.get("expires"), "0");
    for (const method of ["POST", "PUT", "DELETE"]) {
      const answer = await helpPage(server, { method });
      assert.equal(answer.status, 405, method);
      assert.equal(answer.text, "Method not allowed\n", method);
    }
  });

  test("embed hides the chrome only for the value 1", async () => {
    const cases = [
      { query: "?embed=1", embed: true },
      { query: "?embed=1&embed=0", embed: true },
      { query: "?embed=true", embed: false },
      { query: "?embed=0&embed=1", embed: false },
      { query: "", embed: false },
    ];
    for (const { query, embed } of cases) {
      const page = await helpPage(server, { query });
      assert.equal(/<body class="help embed">/.test(page.text), embed, query);
      assert.equal(/К файлам/.test(page.text), !embed, query);
    }
  });

  test("the administrator's table shows the configuration, every value as text", async () => {
    const page = await helpPage(server, { token: adminToken });
    assert.ok(!page.text.includes("<script>alert(1)"), "a configuration value became markup");
    assert.ok(page.text.includes("&lt;script&gt;alert(1)&lt;/script&gt;"));
    const row = (label) => {
      const found = new RegExp(`<tr><th>${label}</th><td>([\\s\\S]*?)</td></tr>`).exec(page.text);
      assert.ok(found, label);
      return found[1].replace(/<\/?code>/g, "");
    };
    assert.equal(row("База данных"), path.join(server.dir, "zandel.db"), "relative path made absolute");
    assert.equal(row("Рабочий каталог"), server.dir);
    assert.equal(row("Хранилище"), path.join(server.dir, "storage"));
    assert.match(row("Адрес прослушивания"), /^127\.0\.0\.1:\d+$/);
    assert.equal(row("HTTPS \\(use_https\\)"), "включён");
    assert.equal(row("Агенты"), "выключены");
    assert.equal(row("Офисная интеграция"), "выключена");
    assert.equal(row("Срок сессии"), "30 дн.");
    assert.equal(row("Запасная квота \\(user_quota_mb\\)"), "1024 МБ");
    assert.equal(row("Квота новых пользователей"), "100 МБ");
    assert.equal(row("Адрес для агентов"), "не задан — вычисляется из запроса");
    assert.equal(row("Пользователи / устройства"), "2 / 0");
  });

  test("the service definition passes systemd-analyze verify", async (t) => {
    if (!(await hasProgram("systemd-analyze"))) return t.skip("systemd-analyze is not installed");
    const page = await helpPage(server, { token: adminToken });
    const unit = preBlock(page.text, "example-service");
    const dir = await makeTempDir();
    const file = path.join(dir, "zandel.service");
    await fs.writeFile(file, unit);
    const { stderr } = await run("systemd-analyze", ["verify", "--man=no", file]).catch((e) => e);
    // The executable of the example is not on this machine; everything else must be clean.
    const complaints = stderr
      .split("\n")
      .filter((line) => line.trim() && !/Command \/opt\/zandel\/zandel is not executable/.test(line));
    assert.deepEqual(complaints, []);
    assert.match(unit, /^User=zandel$/m);
    assert.match(unit, /^WorkingDirectory=\/opt\/zandel$/m);
    assert.match(unit, /^Restart=always$/m);
  });

  test("the nginx example passes nginx -t", async (t) => {
    if (!(await hasProgram("nginx"))) return t.skip("nginx is not installed");
    const page = await helpPage(server, { token: adminToken });
    const site = preBlock(page.text, "example-nginx");
    const dir = await makeTempDir();
    await fs.writeFile(path.join(dir, "zandel.conf"), site);
    await fs.mkdir(path.join(dir, "logs"));
    await fs.writeFile(
      path.join(dir, "nginx.conf"),
      `pid ${dir}/nginx.pid;\nerror_log ${dir}/logs/error.log;\nevents {}\n` +
        `http {\n  access_log off;\n  include ${dir}/zandel.conf;\n}\n`,
    );
    const result = await run("nginx", ["-t", "-p", dir, "-c", path.join(dir, "nginx.conf")]).catch((e) => e);
    assert.match(result.stderr, /syntax is ok/, result.stderr);
    assert.match(result.stderr, /test is successful/, result.stderr);
    assert.match(site, /location \/ws\/agent \{[\s\S]*proxy_set_header Upgrade \$http_upgrade;/);
  });
});

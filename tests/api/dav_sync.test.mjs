// Sync and mount clients against /dav/: rclone copies a tree of 2,000 files up and down and
// finds no difference; with root, davfs2 mounts the storage and cp -r, mv and rm -r through the
// mount leave what the API lists. A file of its own so that it runs beside the other API tests:
// rclone paces its calls to this protocol (about 10 ms apart whatever the server does), so the
// round trip takes a minute and more however fast the answers come.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { makeTempDir, skip, startServer } from "../support/server.mjs";

const run = promisify(execFile);
const required = Boolean(process.env.CI);
function toolSkip(program) {
  if (skip) return skip;
  const found = ["/usr/bin", "/usr/sbin"].some((dir) => existsSync(path.join(dir, program)));
  return found || required ? false : `${program} is not installed (scripts/install-deps installs it)`;
}

describe("sync and mount clients at /dav/", { skip }, () => {
  let server;
  let storage;
  let session;
  let appPassword;

  async function api(route, { method = "POST", json } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { Cookie: `session_token=${session}` },
      body: json === undefined ? undefined : JSON.stringify(json),
    });
    return { status: response.status, text: await response.text() };
  }
  // The API's view of a folder: names and sizes, folders marked with a slash.
  async function apiTree(subDir) {
    const entries = [];
    const listed = JSON.parse((await api(`/api/files?sub_dir=${encodeURIComponent(subDir)}`, { method: "GET" })).text);
    for (const entry of listed) {
      const rel = subDir ? `${subDir}/${entry.name}` : entry.name;
      if (entry.is_dir) {
        entries.push(rel + "/", ...(await apiTree(rel)));
      } else {
        entries.push(`${rel} ${entry.size}`);
      }
    }
    return entries.sort();
  }

  before(async () => {
    server = await startServer({ config: { sync_writes: false } });
    storage = path.join(server.dir, "storage");
    const body = JSON.stringify({ username: "syncer", password: "login-secret", email: "s@example.test" });
    assert.equal((await fetch(server.baseUrl + "/api/auth/register", { method: "POST", body })).status, 201);
    const login = await fetch(server.baseUrl + "/api/auth/login", { method: "POST", body });
    session = /session_token=([^;]*)/.exec(login.headers.get("set-cookie"))[1];
    appPassword = JSON.parse((await api("/api/app-passwords", { json: { name: "sync" } })).text).password;
  });
  after(() => server?.stop());

  test("rclone syncs 2,000 files up and down and finds no difference", { skip: toolSkip("rclone"), timeout: 600000 }, async () => {
    const work = await makeTempDir();
    const tree = path.join(work, "tree");
    for (let i = 0; i < 2000; i++) {
      const folder = path.join(tree, `d${i % 25}`, `s${i % 4}`);
      await fs.mkdir(folder, { recursive: true });
      await fs.writeFile(path.join(folder, `файл ${i}.bin`), randomBytes(i % 97));
    }
    const { stdout: obscured } = await run("rclone", ["obscure", appPassword]);
    const remote = `:webdav,url='${server.baseUrl}/dav/',vendor=other,user=syncer,pass=${obscured.trim()}:sync`;
    const rclone = (...args) => run("rclone", [...args, "--transfers", "16", "--checkers", "16"], {
      env: { ...process.env, RCLONE_CONFIG: "/dev/null" }, maxBuffer: 1 << 24,
    });
    await rclone("sync", tree, remote);
    await rclone("check", tree, remote);
    const back = path.join(work, "back");
    await rclone("sync", remote, back);
    await rclone("check", tree, back);
    const names = await fs.readdir(path.join(storage, "syncer", "sync"), { recursive: true });
    assert.equal(names.filter((name) => name.endsWith(".bin")).length, 2000);
    // A change on one side is found by check, and a second sync carries it over.
    await fs.writeFile(path.join(tree, "d0", "s0", "файл 0.bin"), "changed");
    await assert.rejects(rclone("check", tree, remote));
    await rclone("sync", tree, remote);
    await rclone("check", tree, remote);
  });

  const rootSkip = skip || (process.getuid?.() !== 0 ? "davfs2 needs root to mount" : false) ||
    (!existsSync("/dev/fuse") ? "no /dev/fuse for davfs2" : false) || toolSkip("mount.davfs");
  test("davfs2 mounts the storage; cp -r, mv and rm -r through it match the API's view", { skip: rootSkip, timeout: 120000 }, async (t) => {
    const work = await makeTempDir();
    const mountPoint = path.join(work, "mnt");
    const cache = path.join(work, "cache");
    await fs.mkdir(mountPoint);
    await fs.mkdir(cache);
    // mount.davfs runs as its own unprivileged user once it has mounted.
    await fs.chmod(work, 0o755);
    await fs.chmod(cache, 0o777);
    const url = `${server.baseUrl}/dav/`;
    await fs.writeFile(path.join(work, "secrets"), `${url} syncer ${appPassword}\n`, { mode: 0o600 });
    await fs.writeFile(path.join(work, "davfs2.conf"),
      `secrets ${path.join(work, "secrets")}\ncache_dir ${cache}\nuse_locks 1\ndelay_upload 0\nfile_refresh 0\ndir_refresh 0\n`);
    const source = path.join(work, "source");
    for (let i = 0; i < 20; i++) {
      await fs.mkdir(path.join(source, `sub${i % 3}`), { recursive: true });
      await fs.writeFile(path.join(source, `sub${i % 3}`, `f${i}.txt`), `file ${i}`.repeat(i + 1));
    }
    await run("mount", ["-t", "davfs", "-o", `conf=${path.join(work, "davfs2.conf")}`, url, mountPoint]);
    let listable = true;
    try {
      // Some kernels refuse the folder listings of this davfs2 build (getdents answers EINVAL
      // whatever the server sent); rm -r needs them, cp -r and mv do not.
      listable = await fs.readdir(mountPoint).then(() => true, (error) => error.code !== "EINVAL");
      await run("cp", ["-r", source, path.join(mountPoint, "copied")]);
      await run("mv", [path.join(mountPoint, "copied", "sub0"), path.join(mountPoint, "moved")]);
      if (listable) {
        await run("rm", ["-r", path.join(mountPoint, "copied", "sub1")]);
      } else {
        t.diagnostic("davfs2 cannot list folders on this kernel: rm -r replaced by rm and rmdir");
        const folder = path.join(mountPoint, "copied", "sub1");
        for (const name of await fs.readdir(path.join(source, "sub1"))) await fs.rm(path.join(folder, name));
        await fs.rmdir(folder);
      }
      await run("sync");
    } finally {
      await run("umount", [mountPoint]);
    }
    const expected = [];
    for (const [folder, from] of [["copied/sub2", "sub2"], ["moved", "sub0"]]) {
      expected.push(folder + "/");
      for (const name of await fs.readdir(path.join(source, from))) {
        expected.push(`${folder}/${name} ${(await fs.stat(path.join(source, from, name))).size}`);
      }
    }
    expected.push("copied/");
    const seen = (await apiTree("")).filter((entry) => entry.startsWith("copied") || entry.startsWith("moved"));
    assert.deepEqual(seen, expected.sort());
  });
});

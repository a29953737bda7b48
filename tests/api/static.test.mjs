// The embedded static tree behind "/static/": content types, the browser libraries, byte
// ranges, conditional requests, folder listings and redirects.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import http from "node:http";
import zlib from "node:zlib";
import { before, describe, test } from "node:test";

import { rawRequest, skip, startServer } from "../support/server.mjs";

const javascript = /^(text|application)\/javascript\b/;

async function fetchBytes(server, urlPath, options = {}) {
  const response = await fetch(server.baseUrl + urlPath, { redirect: "manual", ...options });
  const body = Buffer.from(await response.arrayBuffer());
  return { status: response.status, headers: response.headers, body };
}

describe("static files", { skip }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  test("own files are served unchanged with their content types", async () => {
    const cases = [
      { file: "favicon.svg", type: /^image\/svg\+xml\b/ },
      { file: "manifest.json", type: /^application\/(manifest\+)?json\b/ },
      { file: "css/style.css", type: /^text\/css\b/ },
    ];
    for (const { file, type } of cases) {
      const answer = await fetchBytes(server, `/static/${file}`, { headers: { "Accept-Encoding": "identity" } });
      assert.equal(answer.status, 200, file);
      assert.match(answer.headers.get("content-type"), type, file);
      const original = await fs.readFile(new URL(`../../web/static/${file}`, import.meta.url));
      assert.deepEqual(answer.body, original, file);
      assert.equal(answer.headers.get("content-length"), String(original.length), file);
    }
  });

  // Raw bytes as sent, without the decoding fetch would do.
  function rawGet(urlPath, headers = {}) {
    return new Promise((resolve, reject) => {
      http
        .get(`${server.baseUrl}${urlPath}`, { headers }, (response) => {
          const chunks = [];
          response.on("data", (chunk) => chunks.push(chunk));
          response.on("end", () =>
            resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }),
          );
        })
        .on("error", reject);
    });
  }

  test("text files go out gzip-compressed to clients that accept it, with an ETag per form", async () => {
    const file = "/static/css/app.css";
    const original = await fs.readFile(new URL("../../web/static/css/app.css", import.meta.url));
    const identity = await rawGet(file);
    assert.equal(identity.headers["content-encoding"], undefined);
    assert.equal(identity.headers.vary, "Accept-Encoding");
    assert.deepEqual(identity.body, original);

    const cases = [
      { accept: "gzip", packed: true },
      { accept: "br, gzip;q=0.5, deflate", packed: true },
      { accept: "*", packed: true },
      { accept: "GZIP", packed: true },
      { accept: "gzip;q=0", packed: false },
      { accept: "*, gzip;q=0.000", packed: false },
      { accept: "deflate, br", packed: false },
      { accept: "identity", packed: false },
    ];
    for (const { accept, packed } of cases) {
      const answer = await rawGet(file, { "Accept-Encoding": accept });
      assert.equal(answer.status, 200, accept);
      assert.equal(answer.headers.vary, "Accept-Encoding", accept);
      assert.match(answer.headers["content-type"], /^text\/css\b/, accept);
      assert.equal(answer.headers["content-encoding"], packed ? "gzip" : undefined, accept);
      assert.equal(Number(answer.headers["content-length"]), answer.body.length, accept);
      const body = packed ? zlib.gunzipSync(answer.body) : answer.body;
      assert.deepEqual(body, original, accept);
      assert.equal(answer.headers.etag !== identity.headers.etag, packed, `${accept}: ETag per form`);
      if (packed) assert.ok(answer.body.length < original.length / 2, "compressed");
    }

    const packed = await rawGet(file, { "Accept-Encoding": "gzip" });
    const revalidated = await rawGet(file, { "Accept-Encoding": "gzip", "If-None-Match": packed.headers.etag });
    assert.equal(revalidated.status, 304);
    assert.equal(revalidated.headers["content-encoding"], undefined);
    const otherForm = await rawGet(file, { "Accept-Encoding": "identity", "If-None-Match": packed.headers.etag });
    assert.equal(otherForm.status, 200, "the gzip ETag does not validate the identity body");

    const range = await rawGet(file, { "Accept-Encoding": "gzip", Range: "bytes=0-9" });
    assert.equal(range.status, 206);
    assert.equal(range.headers["content-encoding"], undefined, "ranges count in the identity body");
    assert.deepEqual(range.body, original.subarray(0, 10));

    const image = await rawGet("/static/favicon.svg", { "Accept-Encoding": "gzip" });
    assert.equal(image.status, 200);
    const library = await rawGet("/static/lib/pdfjs/pdf.worker.min.js", { "Accept-Encoding": "gzip" });
    assert.equal(library.headers["content-encoding"], "gzip");
    assert.ok(library.body.length < Number((await rawGet("/static/lib/pdfjs/pdf.worker.min.js")).headers["content-length"]) / 2);
  });

  test("manifest names the application", async () => {
    const manifest = JSON.parse((await fetchBytes(server, "/static/manifest.json")).body);
    assert.equal(manifest.name, "Zandel");
    assert.equal(manifest.short_name, "ZD");
    assert.equal(manifest.theme_color, "#0f172a");
  });

  test("browser libraries are present", async () => {
    const modes = ["clike", "css", "go", "htmlmixed", "javascript", "markdown", "php", "python",
      "shell", "sql", "xml"];
    const scripts = [
      "js/jszip.min.js",
      "lib/pdfjs/pdf.min.js",
      "lib/pdfjs/pdf.worker.min.js",
      "lib/codemirror/codemirror.min.js",
      "lib/codemirror/addon/edit/matchbrackets.js",
      "lib/codemirror/addon/edit/matchtags.js",
      "lib/codemirror/addon/mode/multiplex.js",
      ...modes.map((mode) => `lib/codemirror/mode/${mode}/${mode}.js`),
    ];
    for (const file of scripts) {
      const answer = await fetchBytes(server, `/static/${file}`);
      assert.equal(answer.status, 200, file);
      assert.match(answer.headers.get("content-type"), javascript, file);
      assert.ok(answer.body.length > 100, file);
    }
    const css = await fetchBytes(server, "/static/lib/codemirror/codemirror.min.css");
    assert.equal(css.status, 200);
    assert.match(css.headers.get("content-type"), /^text\/css\b/);
    assert.match(css.body.toString(), /\.CodeMirror\b/);
  });

  test("byte ranges", async () => {
    const urlPath = "/static/lib/codemirror/mode/go/go.js";
    const full = (await fetchBytes(server, urlPath)).body;
    const size = full.length;
    const cases = [
      { range: "bytes=0-9", start: 0, end: 9 },
      { range: "bytes=-5", start: size - 5, end: size - 1 },
      { range: "bytes=10-", start: 10, end: size - 1 },
      { range: `bytes=${size - 3}-${size + 1000}`, start: size - 3, end: size - 1 },
    ];
    for (const { range, start, end } of cases) {
      const answer = await fetchBytes(server, urlPath, { headers: { Range: range } });
      assert.equal(answer.status, 206, range);
      assert.equal(answer.headers.get("content-range"), `bytes ${start}-${end}/${size}`, range);
      assert.equal(answer.headers.get("content-length"), String(end - start + 1), range);
      assert.deepEqual(answer.body, full.subarray(start, end + 1), range);
    }

    const unsatisfiable = await fetchBytes(server, urlPath, { headers: { Range: "bytes=999999999-" } });
    assert.equal(unsatisfiable.status, 416);
    assert.equal(unsatisfiable.headers.get("content-range"), `bytes */${size}`);

    const multi = await fetchBytes(server, urlPath, { headers: { Range: "bytes=0-1,4-6" } });
    assert.equal(multi.status, 206);
    const boundary = /^multipart\/byteranges; boundary=(\S+)$/.exec(multi.headers.get("content-type"));
    assert.ok(boundary, multi.headers.get("content-type"));
    const parts = multi.body.toString("latin1").split(`--${boundary[1]}`).slice(1, -1);
    assert.equal(parts.length, 2);
    for (const [index, [start, end]] of [[0, 1], [4, 6]].entries()) {
      const split = parts[index].indexOf("\r\n\r\n");
      const head = parts[index].slice(0, split);
      const body = parts[index].slice(split + 4);
      assert.match(head, new RegExp(`\r\nContent-Range: bytes ${start}-${end}/${size}(\r\n|$)`, "i"));
      assert.equal(body, full.subarray(start, end + 1).toString("latin1") + "\r\n");
    }
    assert.match(multi.body.toString("latin1"), new RegExp(`--${boundary[1]}--\r\n$`));
  });

  test("HEAD gives the headers of the whole file and no body", async () => {
    const full = (await fetchBytes(server, "/static/css/style.css")).body;
    const answer = await rawRequest(
      server.port,
      "HEAD /static/css/style.css HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    );
    assert.ok(answer.closed);
    const [head, body] = answer.text.split("\r\n\r\n");
    assert.match(head, /^HTTP\/1\.1 200 /);
    assert.match(head, new RegExp(`\r\ncontent-length: ${full.length}(\r\n|$)`, "i"));
    assert.equal(body, "");
  });

  test("conditional requests with the ETag", async () => {
    const first = await fetchBytes(server, "/static/favicon.svg");
    const etag = first.headers.get("etag");
    assert.ok(etag, "no ETag on a static file");
    const cases = [
      { ifNoneMatch: etag, status: 304 },
      { ifNoneMatch: `"other", ${etag}`, status: 304 },
      { ifNoneMatch: '"something-else"', status: 200 },
    ];
    for (const { ifNoneMatch, status } of cases) {
      const headers = { "If-None-Match": ifNoneMatch };
      const answer = await fetchBytes(server, "/static/favicon.svg", { headers });
      assert.equal(answer.status, status, ifNoneMatch);
      if (status === 304) assert.equal(answer.body.length, 0);
      else assert.deepEqual(answer.body, first.body);
    }
  });

  test("folders are listed, folder paths without slash are redirected", async () => {
    const listings = [
      { urlPath: "/static/lib/", entries: ["codemirror/", "pdfjs/"] },
      { urlPath: "/static/", entries: ["favicon.svg", "manifest.json", "css/", "js/", "lib/"] },
      { urlPath: "/static/lib/codemirror/mode/", entries: ["go/", "xml/"] },
    ];
    for (const { urlPath, entries } of listings) {
      const answer = await fetchBytes(server, urlPath);
      assert.equal(answer.status, 200, urlPath);
      assert.match(answer.headers.get("content-type"), /^text\/html\b/, urlPath);
      const text = answer.body.toString();
      for (const entry of entries) assert.ok(text.includes(`href="${entry}"`), `${urlPath} lists ${entry}`);
    }
    const redirect = await fetchBytes(server, "/static/lib");
    assert.equal(redirect.status, 301);
    assert.match(redirect.headers.get("location"), /(^|\/)lib\/$/);
  });

  test("missing files answer 404", async () => {
    for (const urlPath of ["/static/nope.js", "/static/lib/nope/", "/static/css/style.css/x"]) {
      const answer = await fetchBytes(server, urlPath);
      assert.equal(answer.status, 404, urlPath);
    }
  });
});

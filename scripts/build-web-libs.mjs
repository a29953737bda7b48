#!/usr/bin/env node
// Stages the browser libraries that the server embeds, taking them from node_modules.
//
//   node build-web-libs.mjs --root REPO --node-modules DIR --out DIR --stamp FILE --depfile FILE \
//        ACTION:SOURCE:TARGET...
//
// ACTION is "copy" (the package already ships a minified file), "js" (minify with terser) or
// "css" (strip comments and layout whitespace). SOURCE is relative to node_modules, TARGET to
// --out. The build calls this with the list kept in cmake/Embed.cmake; it never downloads
// anything: when node_modules is missing or holds other versions than package.json pins, it
// stops and says how to install them.
//
// A target is rewritten only when its bytes change, so that an unchanged library does not make
// the build re-embed and relink. The depfile names every file read, for the build to rerun this
// when one of them changes.

import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const installHint =
  "run scripts/install-deps (it runs npm ci in the repository root), then build again";

function fail(message) {
  process.stderr.write(`build-web-libs: ${message}\n`);
  process.exit(1);
}

function parseArguments(argv) {
  const options = { jobs: [] };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    if (argument.startsWith("--")) {
      const value = argv[++i];
      if (value === undefined) fail(`${argument} needs a value`);
      options[argument.slice(2)] = value;
      continue;
    }
    const [action, source, target, ...rest] = argument.split(":");
    if (!["copy", "js", "css"].includes(action) || !source || !target || rest.length > 0) {
      fail(`bad job "${argument}", expected ACTION:SOURCE:TARGET`);
    }
    options.jobs.push({ action, source, target });
  }
  for (const name of ["root", "node-modules", "out", "stamp", "depfile"]) {
    if (!options[name]) fail(`--${name} is required`);
  }
  return options;
}

// Checks that every package a job reads is installed at the version package.json pins; returns
// the package.json files read, for the depfile.
function checkInstalledPackages(rootDirectory, nodeModules, jobs) {
  const manifestPath = path.join(rootDirectory, "package.json");
  const pinned = JSON.parse(fs.readFileSync(manifestPath, "utf8")).dependencies ?? {};
  const read = [manifestPath];
  if (!fs.existsSync(nodeModules)) {
    fail(`${nodeModules} does not exist: the browser libraries are not installed; ${installHint}`);
  }
  const packageNames = new Set(jobs.map((job) => job.source.split("/")[0]));
  packageNames.add("terser");
  for (const name of packageNames) {
    const packagePath = path.join(nodeModules, name, "package.json");
    if (!fs.existsSync(packagePath)) {
      fail(`package ${name} is missing from ${nodeModules}; ${installHint}`);
    }
    const installed = JSON.parse(fs.readFileSync(packagePath, "utf8")).version;
    if (pinned[name] === undefined) fail(`package ${name} is not listed in package.json`);
    if (installed !== pinned[name]) {
      fail(`${name} ${installed} is installed but package.json pins ${pinned[name]}; ${installHint}`);
    }
    read.push(packagePath);
  }
  return read;
}

// Removes comments and the whitespace that only lays the rules out. Strings are kept verbatim,
// and a space is kept wherever one separated two words (descendant selectors, shorthand values)
// or came before a colon (".a :hover" differs from ".a:hover").
function minifyCss(text) {
  let out = "";
  let pendingSpace = false;
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === "/" && text[i + 1] === "*") {
      const end = text.indexOf("*/", i + 2);
      i = end < 0 ? text.length : end + 2;
      pendingSpace = true;
      continue;
    }
    if (/\s/.test(c)) {
      pendingSpace = true;
      i++;
      continue;
    }
    const separates = !"{};,>:".includes(out.at(-1)) && !"{};,>".includes(c);
    if (pendingSpace && out.length > 0 && separates) out += " ";
    pendingSpace = false;
    if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (c === "}" && out.at(-1) === ";") out = out.slice(0, -1);
    out += c;
    i++;
  }
  return out + "\n";
}

function writeIfChanged(file, content) {
  const bytes = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
  if (fs.existsSync(file) && fs.readFileSync(file).equals(bytes)) return;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temporary = `${file}.tmp`;
  fs.writeFileSync(temporary, bytes);
  fs.renameSync(temporary, file);
}

// Make's depfile syntax: spaces and '#' escaped with a backslash, '$' doubled.
function depfileEscape(file) {
  return file.replace(/([ #\\])/g, "\\$1").replace(/\$/g, "$$$$");
}

const options = parseArguments(process.argv.slice(2));
const nodeModules = path.resolve(options["node-modules"]);
const read = checkInstalledPackages(path.resolve(options.root), nodeModules, options.jobs);

// terser is resolved from node_modules as given, not from wherever this script lies.
const requireFromModules = createRequire(path.join(nodeModules, "noop.js"));
const { minify } = await import(requireFromModules.resolve("terser"));

// Keeps the licence headers: MIT and Apache both want the notice to travel with the code.
const keptComments = /copyright|licen[cs]e|@preserve/i;

for (const job of options.jobs) {
  const source = path.join(nodeModules, job.source);
  const target = path.join(options.out, job.target);
  if (!fs.existsSync(source)) fail(`${source} is missing; ${installHint}`);
  read.push(source);
  const text = fs.readFileSync(source);
  let output;
  if (job.action === "copy") {
    output = text;
  } else if (job.action === "css") {
    output = minifyCss(text.toString("utf8"));
  } else {
    const result = await minify(text.toString("utf8"), {
      compress: true,
      mangle: true,
      format: { comments: keptComments },
    }).catch((error) => fail(`terser failed on ${source}: ${error.message}`));
    output = result.code + "\n";
  }
  writeIfChanged(target, output);
}

const stamp = path.resolve(options.stamp);
fs.mkdirSync(path.dirname(stamp), { recursive: true });
fs.writeFileSync(stamp, "");
const dependencies = read.map((file) => depfileEscape(path.resolve(file)));
writeIfChanged(options.depfile, `${depfileEscape(stamp)}: ${dependencies.join(" \\\n  ")}\n`);

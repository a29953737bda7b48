// Runs the built agent program as a user runs the kit: the executable copied into a fresh
// temporary folder with a zda.json beside it, started from there. The Linux agent is the one
// the server build made (beside ZANDEL_BIN, or named by ZDA_BIN); ZDA_WINDOWS_BIN likewise.
//
// Every agent started here is killed in an `after` hook and, as a last resort, at exit.

import { spawn } from "node:child_process";
import fs from "node:fs";
import fsp from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

const buildDir = process.env.ZANDEL_BIN ? path.dirname(process.env.ZANDEL_BIN) : "";
export const agentBinary =
  process.env.ZDA_BIN || (buildDir ? path.join(buildDir, "zda-linux", "zda") : "");
export const windowsAgentBinary =
  process.env.ZDA_WINDOWS_BIN || (buildDir ? path.join(buildDir, "zda-windows", "zda.exe") : "");
export const buildFolder = buildDir;

export const skip = agentBinary
  ? false
  : "ZANDEL_BIN (or ZDA_BIN) is not set: point it at the build to run the agent tests";

const running = new Set();
const tempDirs = new Set();

after(async () => {
  await Promise.all([...running].map((agent) => agent.kill()));
  await Promise.all([...tempDirs].map((dir) => fsp.rm(dir, { recursive: true, force: true })));
});
process.on("exit", () => {
  for (const agent of running) agent.child.kill("SIGKILL");
});

export async function tempFolder(prefix = "zda-test-") {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

// The configuration as the kit writes it: two-space indent, keys in alphabetical order.
export function kitConfig(fields) {
  const config = {
    allowed_root: ".",
    chunk_size_kb: 256,
    reconnect_delay_seconds: 5,
    server_url: "",
    token: "",
    ...fields,
  };
  const sorted = Object.fromEntries(Object.keys(config).sort().map((k) => [k, config[k]]));
  return JSON.stringify(sorted, null, 2);
}

export class RunningAgent {
  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.log = "";
    this.stdout = "";
    this.exited = new Promise((resolve) =>
      child.once("exit", (code, signal) => resolve({ code, signal })),
    );
    child.stderr.on("data", (chunk) => (this.log += chunk.toString()));
    child.stdout.on("data", (chunk) => (this.stdout += chunk.toString()));
  }

  async waitForLog(pattern, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    while (!pattern.test(this.log)) {
      if (Date.now() > deadline) {
        throw new Error(`agent log did not show ${pattern} within ${timeoutMs} ms:\n${this.log}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
    running.delete(this);
  }
}

// Copies the agent into a new folder (or `dir`), writes zda.json there (text as given, or the
// kit's form of `config`) and starts it. `command` wraps the start (["wine"] for Windows).
export async function startAgent({
  config,
  configText,
  dir,
  args = [],
  env = {},
  binary = agentBinary,
  command = [],
} = {}) {
  const folder = dir || (await tempFolder());
  const name = path.basename(binary);
  const target = path.join(folder, name);
  if (!fs.existsSync(target)) {
    await fsp.copyFile(binary, target);
    await fsp.chmod(target, 0o755);
  }
  if (configText !== undefined || config !== undefined) {
    await fsp.writeFile(path.join(folder, "zda.json"), configText ?? kitConfig(config));
  }
  const argv = [...command, target, ...args];
  const child = spawn(argv[0], argv.slice(1), {
    cwd: os.tmpdir(), // the configuration is found beside the executable, not in the cwd
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const agent = new RunningAgent(child, folder);
  running.add(agent);
  return agent;
}

// Runs the agent with options to its end; gives the exit code and both outputs.
export async function runAgentCommand(options) {
  const agent = await startAgent(options);
  const timer = setTimeout(() => agent.child.kill("SIGKILL"), 30000);
  const { code } = await agent.exited;
  clearTimeout(timer);
  running.delete(agent);
  return { code, stdout: agent.stdout, stderr: agent.log, dir: agent.dir };
}

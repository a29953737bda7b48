// The sample archives written by other programs, which live beside the repository (the shared
// fixtures folder) rather than in it. Tests that read them take `fixtureSkip` as their skip
// option: without the folder they are skipped, except when the environment variable CI is set;
// then they run and fail on the first sample they ask for, so that a CI run cannot pass by
// skipping them.

import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const fixturesDir = path.resolve(here, "../../../shared/fixtures/archives");

const present = existsSync(fixturesDir);
const required = Boolean(process.env.CI);

export const fixtureSkip =
  present || required ? false : `sample archives not found at ${fixturesDir}`;

// The path of one sample archive; throws when the folder is missing.
export function fixturePath(name) {
  if (!present) {
    throw new Error(`sample archives not found at ${fixturesDir} (CI is set, so they are required)`);
  }
  return path.join(fixturesDir, name);
}

// The one request helper: builds the query (adding "user_dir" while another owner's storage is
// shown), turns a 401 into a fresh session check, and reads the error text of an answer.

import { state } from "./state.js";

/** @type {() => void} */
let onUnauthorized = () => {};

/** Sets what a 401 answer triggers (the shell's session check). */
export function setUnauthorizedHandler(/** @type {() => void} */ handler) {
  onUnauthorized = handler;
}

/**
 * A path with its query; parameters whose value is undefined or null are left out.
 * @param {string} path
 * @param {Record<string, string | number | boolean | null | undefined>} [params]
 */
export function apiUrl(path, params = {}) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) query.set(key, String(value));
  }
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

/**
 * The parameters of a file request: the given ones plus "user_dir" for another owner.
 * @param {Record<string, string | number | boolean | null | undefined>} params
 */
export function fileParams(params) {
  return state.adminViewUser ? { ...params, user_dir: state.adminViewUser } : params;
}

/**
 * @typedef {object} RequestOptions
 * @property {string} [method]
 * @property {Record<string, string | number | boolean | null | undefined>} [params]
 * @property {unknown} [json] sent as the JSON body
 * @property {BodyInit} [body]
 * @property {Record<string, string>} [headers]
 * @property {boolean} [files] add "user_dir" while another owner is shown
 * @property {boolean} [quiet401] do not start a session check on 401
 */

/**
 * Sends a request. Network failures reject; every HTTP status resolves.
 * @param {string} path
 * @param {RequestOptions} [options]
 */
export async function request(path, options = {}) {
  const params = options.files ? fileParams(options.params ?? {}) : (options.params ?? {});
  /** @type {RequestInit} */
  const init = { method: options.method ?? "GET", headers: { ...options.headers }, credentials: "same-origin" };
  if (options.json !== undefined) {
    init.body = JSON.stringify(options.json);
    /** @type {Record<string, string>} */ (init.headers)["Content-Type"] = "application/json";
  } else if (options.body !== undefined) {
    init.body = options.body;
  }
  const response = await fetch(apiUrl(path, params), init);
  if (response.status === 401 && !options.quiet401) onUnauthorized();
  return response;
}

/**
 * The message of a failed answer: the "error" of a JSON body, else the plain text, else the
 * fallback.
 * @param {Response} response
 * @param {string} fallback
 */
export async function errorText(response, fallback) {
  let text = "";
  try {
    text = (await response.text()).trim();
  } catch {
    return fallback;
  }
  if (text.startsWith("{")) {
    try {
      const parsed = JSON.parse(text);
      return typeof parsed.error === "string" && parsed.error ? parsed.error : fallback;
    } catch {
      // Not JSON after all: show it as text.
    }
  }
  return text || fallback;
}

/** Shorthand for a file request (with "user_dir"). */
export function fileRequest(/** @type {string} */ path, /** @type {RequestOptions} */ options = {}) {
  return request(path, { ...options, files: true });
}

// ESLint for the browser client and the JavaScript tests and tools (flat config).
import js from "@eslint/js";
import globals from "globals";

export default [
  { ignores: ["build*/**", "node_modules/**", "run/**"] },
  js.configs.recommended,
  {
    files: ["web/static/js/**/*.js"],
    languageOptions: { sourceType: "module", globals: globals.browser },
    rules: {
      "no-unused-vars": ["error", { args: "after-used", argsIgnorePattern: "^_" }],
      eqeqeq: ["error", "always"],
      "no-var": "error",
      "prefer-const": "error",
      "no-restricted-properties": [
        "error",
        { property: "innerHTML", message: "Build the DOM with el() and textContent." },
        { property: "outerHTML", message: "Build the DOM with el() and textContent." },
      ],
    },
  },
  {
    files: ["tests/**/*.mjs", "scripts/**/*.mjs", "bench/**/*.mjs", "eslint.config.mjs"],
    languageOptions: { sourceType: "module", globals: { ...globals.node, ...globals.browser } },
    rules: { "no-unused-vars": ["error", { args: "none" }], "no-empty": ["error", { allowEmptyCatch: true }] },
  },
];

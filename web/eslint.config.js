import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Texts from outside (window titles, notes, tag names, sidecar labels) reach the page; they are
// only ever rendered as text, so every way of parsing a string as markup is refused.
const markupRules = {
  "no-restricted-syntax": [
    "error",
    {
      selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']",
      message: "Render text, never markup (dangerouslySetInnerHTML).",
    },
    {
      selector: "Property[key.name='dangerouslySetInnerHTML']",
      message: "Render text, never markup (dangerouslySetInnerHTML).",
    },
  ],
  "no-restricted-properties": [
    "error",
    { property: "innerHTML", message: "Use textContent; innerHTML parses markup." },
    { property: "outerHTML", message: "outerHTML parses markup." },
    { property: "insertAdjacentHTML", message: "insertAdjacentHTML parses markup." },
  ],
};

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "scripts/", "placeholder/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["**/*.{ts,tsx,js}"],
    rules: {
      ...markupRules,
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      eqeqeq: ["error", "smart"],
    },
  },
);

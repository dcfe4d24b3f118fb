// The page's pure readers bundled for checks inside Chromium, where the browser's own URL, atob,
// TextDecoder and date formatting decide.
export * from "../../src/core/links";
export * from "../../src/core/subscription";
export * from "../../src/core/text";
export { fixture_mismatches } from "../link-fixture";
export { link_parts_mismatches } from "../link-parts-table";
export { forgiving_base64_mismatches, strict_base64_mismatches } from "../base64-table";

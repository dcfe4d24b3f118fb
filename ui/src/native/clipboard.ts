// Clipboard text; loaded on first use.
import { invoke } from "./bridge";

export const readText = () => invoke("plugin:clipboard-manager|read_text");
export const writeText = (text: string) => invoke("plugin:clipboard-manager|write_text", { text });

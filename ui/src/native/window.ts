// The window's own commands; loaded on first use by the title bar.
import { invoke } from "./bridge";

export const closeWindow = () => invoke("plugin:window|close");
export const minimizeWindow = () => invoke("plugin:window|minimize");
export const toggleMaximize = () => invoke("plugin:window|toggle_maximize");
export const startDragging = () => invoke("plugin:window|start_dragging");

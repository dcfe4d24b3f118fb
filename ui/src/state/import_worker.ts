// The worker that reads a downloaded subscription (see import_reader.ts). Its name, "index/count", says
// which share of a link list it reads; without one it reads the whole.
import type { Share } from "../core/subscription";
import { worker_reading } from "./import_reader";

const scope = self as unknown as {
  name?: string;
  onmessage: (e: { data: unknown }) => void;
  postMessage(m: unknown): void;
};
const [index, count] = (scope.name ?? "").split("/").map(Number);
const share: Share | undefined = count! > 1 ? { index: index!, count: count! } : undefined;
const reading = worker_reading((m) => scope.postMessage(m), share);
scope.onmessage = (e) => reading(e.data);

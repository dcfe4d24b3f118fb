// The worker that reads a downloaded subscription (see import_reader.ts).
import { read_messages } from "./import_reader";

const scope = self as unknown as { onmessage: (e: { data: unknown }) => void; postMessage(m: unknown): void };
scope.onmessage = (e) => read_messages(e.data, (m) => scope.postMessage(m));

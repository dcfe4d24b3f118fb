// The worker that makes a long store write's arguments text (see store_text.ts).
import { args_text_maker, type ArgsPart } from "./store_args";

const scope = self as unknown as { onmessage: (e: { data: unknown }) => void; postMessage(m: unknown): void };
const take = args_text_maker((m) => scope.postMessage(m));
scope.onmessage = (e) => take(e.data as ArgsPart);

// Stand-in record types until the subscription module lands.
export interface Node {
  id: string;
  name: string;
  address: string;
  port?: number;
  type: string;
  transport?: string;
  rawLink?: string;
  tavrin?: { token?: string; sni?: string; cc?: string; maxStreams?: number; brutalBps?: number };
  outbound?: Record<string, unknown>;
  providerConfig?: Record<string, unknown>;
  pingMs?: number;
}
export interface Subscription {
  id: string;
  url: string;
  addedAt: number;
  autoServer?: boolean;
  routing?: string | null;
  nodes: Node[];
  [field: string]: unknown;
}

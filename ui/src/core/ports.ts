// The fixed local ports the page hands to the native half: the proxy's SOCKS and HTTP inbounds, the xray
// statistics API, the tunnel-engine client's SOCKS port and the TUN configuration's DNS.
export const SOCKS_PORT = 10808;
export const HTTP_PORT = 10809;
export const API_PORT = 10085;
export const ENGINE_PORT = 10820;
export const TUN_DNS_PORT = 10856;

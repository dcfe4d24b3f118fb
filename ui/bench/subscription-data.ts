// A provider's base64 body of `count` share links of the kinds providers serve most.
export function big_subscription_body(count: number): string {
  const lines = ["#profile-title: Provider", "#profile-logo: https://provider.example/logo.png"];
  for (let i = 0; i < count; i++) {
    const host = `node${i}.provider.example`;
    if (i % 3 === 0)
      lines.push(`vless://0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40@${host}:443?type=ws&security=tls&path=%2Fws&host=${host}&sni=${host}#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20${i}`);
    else if (i % 3 === 1) lines.push(`trojan://secret${i}@${host}:8443?type=grpc&serviceName=g#Amsterdam%20${i}`);
    else {
      const vmess = JSON.stringify({ v: "2", ps: `Москва ${i}`, add: host, port: "443", id: "u", net: "ws", tls: "tls" });
      lines.push("vmess://" + btoa(String.fromCharCode(...new TextEncoder().encode(vmess))));
    }
  }
  const bytes = new TextEncoder().encode(lines.join("\n"));
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

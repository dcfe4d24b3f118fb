// Hysteria2 links and the outbound each one gives, as compact JSON. Shared by the Node and the Chromium runs,
// since the platform's URL reading decides most of it. A null outbound means the builder must throw.
const tls = (serverName: string, insecure = false, extra = "") =>
  `"tls":{"enabled":true,"server_name":"${serverName}","insecure":${insecure}${extra}}`;
const out = (server: string, port: number, password: string, tlsPart: string, obfs = "") =>
  `{"type":"hysteria2","tag":"proxy","server":"${server}","server_port":${port},"password":"${password}",${tlsPart}${obfs}}`;

export const HYSTERIA2_LINKS: Array<[string, string | null]> = [
  // scheme spellings
  ["hysteria2://pw@h.example:8443?sni=s.example#n", out("h.example", 8443, "pw", tls("s.example"))],
  ["hy2://pw@h.example:8443?sni=s.example#n", out("h.example", 8443, "pw", tls("s.example"))],
  ["HY2://pw@H.Example:8443?sni=s.example", out("h.example", 8443, "pw", tls("s.example"))],
  ["Hysteria2://pw@h.example:8443?sni=s.example", out("h.example", 8443, "pw", tls("s.example"))],
  // ports
  ["hy2://pw@h.example", out("h.example", 443, "pw", tls("h.example"))],
  ["hy2://pw@h.example:0", out("h.example", 443, "pw", tls("h.example"))],
  // user information
  ["hy2://user:secret@h.example:1", out("h.example", 1, "user", tls("h.example"))],
  ["hy2://p%40ss+x%2By@h.example:1", out("h.example", 1, "p@ss+x+y", tls("h.example"))],
  ["hy2://%D0%BF%D0%B0%D1%80@h.example:1", out("h.example", 1, "пар", tls("h.example"))],
  ["hy2://h.example:1", out("h.example", 1, "", tls("h.example"))],
  // server name
  ["hy2://pw@h.example:1?sni=&peer=p.example", out("h.example", 1, "pw", tls("p.example"))],
  ["hy2://pw@h.example:1?peer=p.example&sni=s.example", out("h.example", 1, "pw", tls("s.example"))],
  ["hy2://pw@h.example:1?sni=&peer=", out("h.example", 1, "pw", tls("h.example"))],
  // insecure
  ["hy2://pw@h.example:1?insecure=1", out("h.example", 1, "pw", tls("h.example", true))],
  ["hy2://pw@h.example:1?insecure=TrUe", out("h.example", 1, "pw", tls("h.example", true))],
  ["hy2://pw@h.example:1?insecure=0", out("h.example", 1, "pw", tls("h.example"))],
  ["hy2://pw@h.example:1?insecure=yes", out("h.example", 1, "pw", tls("h.example"))],
  ["hy2://pw@h.example:1?insecure=%201", out("h.example", 1, "pw", tls("h.example"))],
  ["hy2://pw@h.example:1?insecure=+true", out("h.example", 1, "pw", tls("h.example"))],
  // alpn
  ["hy2://pw@h.example:1?alpn=h3", out("h.example", 1, "pw", tls("h.example", false, `,"alpn":["h3"]`))],
  [
    "hy2://pw@h.example:1?alpn=h3,%20h2%20,,http/1.1",
    out("h.example", 1, "pw", tls("h.example", false, `,"alpn":["h3","h2","http/1.1"]`)),
  ],
  ["hy2://pw@h.example:1?alpn=", out("h.example", 1, "pw", tls("h.example"))],
  ["hy2://pw@h.example:1?alpn=,+,%20", out("h.example", 1, "pw", tls("h.example", false, `,"alpn":[]`))],
  // obfuscation
  [
    "hy2://pw@h.example:1?obfs=SalaMander&obfs_password=abc",
    out("h.example", 1, "pw", tls("h.example"), `,"obfs":{"type":"salamander","password":"abc"}`),
  ],
  [
    "hy2://pw@h.example:1?obfs=salamander&obfs_password=two&obfs-password=one",
    out("h.example", 1, "pw", tls("h.example"), `,"obfs":{"type":"salamander","password":"one"}`),
  ],
  [
    "hy2://pw@h.example:1?obfs=salamander&obfs-password=&obfs_password=two",
    out("h.example", 1, "pw", tls("h.example"), `,"obfs":{"type":"salamander","password":"two"}`),
  ],
  [
    "hy2://pw@h.example:1?obfs=salamander&obfs-password=a+b%2Bc",
    out("h.example", 1, "pw", tls("h.example"), `,"obfs":{"type":"salamander","password":"a b+c"}`),
  ],
  ["hy2://pw@h.example:1?obfs=salamander", out("h.example", 1, "pw", tls("h.example"))],
  ["hy2://pw@h.example:1?obfs=none&obfs-password=abc", out("h.example", 1, "pw", tls("h.example"))],
  // hosts as the URL rules give them
  ["hy2://pw@[2001:DB8::1]:443", out("[2001:db8::1]", 443, "pw", tls("[2001:db8::1]"))],
  ["hy2://pw@xn--e1afmkfd.example:1", out("xn--e1afmkfd.example", 1, "pw", tls("xn--e1afmkfd.example"))],
  ["hy2://pw@пример.example:1", out("xn--e1afmkfd.example", 1, "pw", tls("xn--e1afmkfd.example"))],
  // unreadable
  ["hy2://pw@h.example:99999", null],
  ["hy2://pw@[2001:db8::1:443", null],
  ["hy2://pw@h.example:44x", null],
  ["hy2://%zz@h.example:1", null],
  ["hy2://pw%E0%A4@h.example:1", null],
];

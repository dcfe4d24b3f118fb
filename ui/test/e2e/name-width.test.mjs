// Server names keep enough room to be told apart: in the list just above the narrow layout (900 px) a
// typical long name shows at least its first 18 characters, and at 1240 px all of it; the connected server's
// line shows the whole name where the window has the room. Run by scripts/test-ui (QV_UI_DIST).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, shot, start, stop } from "./harness.mjs";

before(() => start());
after(stop);

const flag = (cc) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
// Two servers in one country differ only at the end of their names.
const NODES = [
    {
        id: "0",
        name: `${flag("DE")} Germany Frankfurt 01`,
        address: "10.0.0.1",
        port: 443,
        type: "vless",
        transport: "Reality",
    },
    {
        id: "1",
        name: `${flag("DE")} Germany Frankfurt 02`,
        address: "10.0.0.2",
        port: 443,
        type: "vmess",
        transport: "WS",
    },
    {
        id: "2",
        name: `${flag("NL")} Нидерланды Амстердам 3`,
        address: "10.0.0.3",
        port: 443,
        type: "trojan",
        transport: "gRPC",
    },
    {
        id: "3",
        name: `${flag("FI")} Финляндия Хельсинки 4`,
        address: "10.0.0.4",
        port: 443,
        type: "shadowsocks",
        transport: "TCP",
    },
];
const SHOWN = 18;

async function open(width, nodes = NODES) {
    const { context, page, problems } = await newPage({ width });
    const sub = {
        id: "s1",
        url: "https://provider.example/sub",
        addedAt: 1760000000000,
        profileTitle: "Nebula VPN",
        nodes,
    };
    await page.addInitScript(
        (seed) => {
            localStorage.clear();
            for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
        },
        { subscriptions: JSON.stringify([sub]), active_sub_id: "s1" },
    );
    await page.addInitScript(FAKE);
    await page.addInitScript(() => window.__qv.on("tcp_ping", (a) => 40 + Number(a.host.slice(-1))));
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.clock.resume();
    await page.goto(`${base}/index.html?platform=windows`);
    await page.locator("button.power-btn").waitFor();
    return { context, page, problems };
}

// For each element the selector finds: its text, the width it shows, the width its whole text needs and
// the width of its first `n` characters followed by an ellipsis.
function widths(page, selector, n) {
    return page.$$eval(
        selector,
        (els, n) =>
            els.map((el) => {
                const text = el.firstChild;
                const range = document.createRange();
                range.setStart(text, 0);
                range.setEnd(text, Math.min(n, text.length));
                const probe = document.createElement("span");
                probe.textContent = "…";
                el.after(probe);
                const ellipsis = probe.getBoundingClientRect().width;
                probe.remove();
                return {
                    name: text.data,
                    shown: el.clientWidth,
                    full: el.scrollWidth,
                    first: range.getBoundingClientRect().width + ellipsis,
                };
            }),
        n,
    );
}

for (const width of [900, 960, 1240]) {
    test(`at ${width} px the list shows ${width < 1240 ? `at least ${SHOWN} characters of` : "all of"} each name`, async () => {
        const { context, page, problems } = await open(width);
        await page.waitForFunction(() => document.querySelectorAll(".servers-list .srow-name").length === 4);
        await shot(page, `servers-names-${width}`);
        const names = await widths(page, ".servers-list .srow-name", SHOWN);
        for (const n of names) {
            const need = width < 1240 ? Math.min(n.full, n.first) : n.full;
            assert.ok(
                n.shown + 0.5 >= need,
                `"${n.name}" shows ${n.shown} px of ${n.full} px at ${width} px (needs ${need.toFixed(0)} px)`,
            );
        }
        assert.deepEqual(problems, []);
        await context.close();
    });
}

test("the connected server's line shows the whole name, or fills the width it has", async () => {
    // A name longer than most: wider than the line's old limit of 240 px.
    const nodes = [{ ...NODES[2], name: `${flag("NL")} Нидерланды Амстердам Premium 3` }];
    for (const width of [899, 900, 1240]) {
        const { context, page, problems } = await open(width, nodes);
        await page.locator('.servers-list .srow[data-id="2"]').click();
        await page.locator("button.power-btn").click();
        await page.waitForFunction(
            () => document.querySelector("button.power-btn")?.getAttribute("data-s") === "connected",
        );
        await page.locator(".sub-line .sl-label").waitFor();
        const [label] = await widths(page, ".sub-line .sl-label", SHOWN);
        assert.equal(label.name, "Нидерланды Амстердам Premium 3");
        // How much of the line's own width its pieces take (the line is as wide as its column).
        const filled = await page.$eval(".sub-line", (line) => {
            const kids = [...line.children].map((k) => k.getBoundingClientRect());
            const column = line.parentElement.getBoundingClientRect().width;
            return (kids.at(-1).right - kids[0].left) / column;
        });
        assert.ok(
            label.shown + 0.5 >= label.full || filled > 0.97,
            `at ${width} px the line shows ${label.shown} px of ${label.full} px and fills ${(filled * 100).toFixed(0)} % of its column`,
        );
        if (width === 899)
            assert.ok(
                label.shown + 0.5 >= label.full,
                `at 899 px the line shows ${label.shown} px of ${label.full} px`,
            );
        await shot(page, `servers-line-${width}`);
        assert.deepEqual(problems, []);
        await context.close();
    }
});

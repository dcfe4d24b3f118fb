import { describe, expect, it } from "vitest";
import { default_routing_profile, parse_routing_profile, type RoutingProfile } from "../src/core/routing";
import { CAMEL, EXPECTED, NO_PROFILE_TEXTS, PROFILE_TEXTS, prof } from "./routing-rows";

describe("parse_routing_profile: where the profile is", () => {
  it.each(PROFILE_TEXTS)("%s", (_name, text) => {
    expect(parse_routing_profile(text)).toEqual(EXPECTED);
  });

  it("cuts at the first marker, whichever it is", () => {
    const text = `x://routing/onadd/${JSON.stringify({ directSites: ["routing/add/x"] })}`;
    expect(parse_routing_profile(text)).toEqual(prof({ directSites: ["routing/add/x"] }));
  });

  it("leaves a text that reads as JSON alone, percent signs included", () => {
    expect(parse_routing_profile('{"directSites":["100%25"]}')).toEqual(prof({ directSites: ["100%25"] }));
  });

  it("an array gives the defaults, keys in the table's order", () => {
    expect(parse_routing_profile("[1,2]")).toEqual(default_routing_profile());
    expect(Object.keys(parse_routing_profile(JSON.stringify(CAMEL))!)).toEqual(Object.keys(CAMEL));
  });

  it.each(NO_PROFILE_TEXTS)("no profile: %s", (_name, text) => {
    expect(parse_routing_profile(text)).toBeNull();
  });
});

const ODD = { toString: 1 };

describe("parse_routing_profile: reading the fields", () => {
  it.each([
    ["no global-proxy key", {}, { globalProxy: true }],
    [
      "capitalised text false wins over camel true",
      { GlobalProxy: "false", globalProxy: true },
      { globalProxy: false },
    ],
    ["null passes on", { GlobalProxy: null, globalProxy: false }, { globalProxy: false }],
    ["the text 1", { globalProxy: "1" }, { globalProxy: true }],
    ["the text true", { GlobalProxy: "true" }, { globalProxy: true }],
    ["the number 1", { globalProxy: 1 }, { globalProxy: false }],
    ["the text TRUE", { globalProxy: "TRUE" }, { globalProxy: false }],
    ["strategy in other letter case", { DomainStrategy: "ipondemand" }, { domainStrategy: "IPIfNonMatch" }],
    ["strategy AsIs", { domainStrategy: "AsIs" }, { domainStrategy: "AsIs" }],
    ["empty strategy passes on", { DomainStrategy: "", domainStrategy: "AsIs" }, { domainStrategy: "AsIs" }],
    ["unknown strategy", { domainStrategy: "UseIP" }, { domainStrategy: "IPIfNonMatch" }],
    ["order taken as it comes", { RouteOrder: "proxy-direct", routeOrder: "x" }, { routeOrder: "proxy-direct" }],
    ["empty order", { RouteOrder: "" }, { routeOrder: "block-proxy-direct" }],
    ["a single text is no list", { DirectSites: "a.example" }, { directSites: [] }],
    ["a non-list hides the other form", { DirectSites: "a.example", directSites: ["b.example"] }, { directSites: [] }],
    ["null list passes on", { BlockIp: null, blockIp: ["10.0.0.0/8"] }, { blockIp: ["10.0.0.0/8"] }],
    [
      "elements as text, trimmed, empties dropped",
      { proxySites: [" a ", "", "  ", 5, true] },
      { proxySites: ["a", "5", "true"] },
    ],
    ["geo address trimmed", { geoipUrl: "  https://g.example/ip.dat " }, { geoipUrl: "https://g.example/ip.dat" }],
    ["geo scheme in capitals", { geositeUrl: "HTTP://g.example/s.dat" }, { geositeUrl: "HTTP://g.example/s.dat" }],
    ["geo address without http", { geoipUrl: "ftp://g.example/ip.dat", geositeUrl: "g.example/s.dat" }, {}],
    ["an invalid Geoipurl hides geoipUrl", { Geoipurl: "file:///x", geoipUrl: "https://g.example/ip.dat" }, {}],
    [
      "third form of the geo keys",
      { GeoipUrl: "https://a.example/ip", GeositeUrl: "https://a.example/s" },
      { geoipUrl: "https://a.example/ip", geositeUrl: "https://a.example/s" },
    ],
    // A value of the wrong type (here an object whose text cannot be made) is absent.
    ["an object list element is left out", { directSites: [ODD, "a.example"] }, { directSites: ["a.example"] }],
    ["an object strategy passes on", { DomainStrategy: ODD, domainStrategy: "AsIs" }, { domainStrategy: "AsIs" }],
    ["an object order", { RouteOrder: ODD }, { routeOrder: "block-proxy-direct" }],
    ["an object global proxy passes on", { GlobalProxy: ODD, globalProxy: false }, { globalProxy: false }],
    [
      "an object geo address passes on",
      { Geoipurl: ODD, geoipUrl: "https://g.example/ip.dat", Geositeurl: [ODD] },
      { geoipUrl: "https://g.example/ip.dat" },
    ],
  ])("%s", (_name, src, fields) => {
    expect(parse_routing_profile(JSON.stringify(src))).toEqual(prof(fields as Partial<RoutingProfile>));
  });
});

// make_xray_config against a floor measured in the same run: parsing and dumping the very configuration it
// answers with nlohmann::json. Building has to read its inputs and write every member of the result, so
// it cannot beat that floor by much; the ratio says how far above it we are (target: at most 3).
//
//   qv_bench_engine [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/xray_config.hpp"

namespace {

using nlohmann::json;

// The arguments one benchmark case passes to make_xray_config. build and BM_make must hand them
// over identically, fixed ports included, so that the floor parses the very document BM_make
// produces.
struct Request {
    json node;
    json opts;
    std::uint16_t api = 10085;
    bool tunnel = false;
};

// The pattern arrives as a run-time string, so fmt::runtime is needed to get past fmt's
// compile-time format check; a malformed pattern throws instead. list("domain:ads{}.test", 50)
// yields domain:ads0.test up to domain:ads49.test, and n of zero yields an empty array, not null.
json list(const char* pattern, int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i) out.push_back(fmt::format(fmt::runtime(pattern), i));
    return out;
}

// A VLESS REALITY node with all six routing lists at 50 entries and DNS settings.
Request reality_request() {
    Request r;
    r.node = {
        {"id", "bench"},
        {"name", "Reality"},
        {"type", "vless"},
        {"address", "127.0.0.1"},
        {"port", 443},
        {"rawLink",
         "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:443?type=tcp&security=reality&sni=s.test"
         "&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
         "&flow=xtls-rprx-vision#Reality"}};
    json hosts = json::object();
    for (int i = 0; i < 50; ++i) hosts[fmt::format("host{}.test", i)] = fmt::format("127.0.0.{}", i + 1);
    r.opts = {{"ipPref", "ipv4"},
              {"mux", false},
              {"routing",
               {{"globalProxy", true},
                {"domainStrategy", "IPIfNonMatch"},
                {"routeOrder", "block-proxy-direct"},
                {"directSites", list("domain:direct{}.test", 50)},
                {"directIp", list("198.51.100.{}/32", 50)},
                {"proxySites", list("domain:proxy{}.test", 50)},
                {"proxyIp", list("192.0.2.{}/32", 50)},
                {"blockSites", list("domain:ads{}.test", 50)},
                {"blockIp", list("203.0.113.{}/32", 50)},
                {"remoteDns", "https://127.0.0.1/dns-query"},
                {"domesticDns", "127.0.0.53"},
                {"dnsHosts", hosts}}}};
    return r;
}

// A provider's complete configuration of about 20 KB: many outbounds behind a balancer, rules with domain
// lists, its own DNS and observatory.
Request provider_request() {
    json outbounds = json::array();
    // The tags run from node-0 to node-29. Their common prefix node- is what the balancer's
    // selector and the observatory's subjectSelector below match on, so renaming the tags means
    // changing both.
    for (int i = 0; i < 30; ++i) {
        outbounds.push_back({{"tag", fmt::format("node-{}", i)},
                             {"protocol", "vless"},
                             {"settings",
                              {{"vnext",
                                {{{"address", fmt::format("127.0.{}.1", i)},
                                  {"port", 443},
                                  {"users",
                                   {{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                     {"encryption", "none"},
                                     {"flow", "xtls-rprx-vision"}}}}}}}}},
                             {"streamSettings",
                              {{"network", "tcp"},
                               {"security", "reality"},
                               {"realitySettings",
                                {{"serverName", "s.test"},
                                 {"fingerprint", "chrome"},
                                 {"publicKey", "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB"},
                                 {"shortId", "6ba85179e30d4fc2"}}}}}});
    }
    outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
    outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
    json rules = json::array();
    for (int g = 0; g < 6; ++g) {
        rules.push_back(
            {{"type", "field"}, {"domain", list("domain:site{}.test", 25)}, {"outboundTag", "direct"}});
        rules.push_back({{"type", "field"}, {"ip", list("198.51.100.{}/32", 25)}, {"outboundTag", "block"}});
    }
    // Xray takes the first rule that matches, so this rule for both inbounds stands last; placed
    // earlier it would take the traffic before the lists are looked at. {"socks", "http"} becomes
    // an array because nlohmann::json reads a brace list as an object only when each element is a
    // pair led by a string.
    rules.push_back({{"type", "field"}, {"inboundTag", {"socks", "http"}}, {"balancerTag", "auto"}});
    json provider = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"tag", "socks"}, {"protocol", "socks"}, {"port", 1080}, {"listen", "127.0.0.1"}},
          {{"tag", "http"}, {"protocol", "http"}, {"port", 1081}, {"listen", "127.0.0.1"}}}},
        {"outbounds", outbounds},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"balancers", {{{"tag", "auto"}, {"selector", {"node-"}}, {"strategy", {{"type", "leastPing"}}}}}},
          {"rules", rules}}},
        {"dns", {{"servers", {"https://127.0.0.1/dns-query", "127.0.0.53"}}}},
        {"observatory", {{"subjectSelector", {"node-"}}, {"probeInterval", "1m"}}},
    };
    Request r;
    r.node = {{"id", "provider"}, {"name", "Provider"}, {"type", "vless"}, {"providerConfig", provider}};
    r.opts = {{"routing", {{"globalProxy", true}, {"remoteDns", "127.0.0.1"}}}};
    return r;
}

// Runs the call once outside the timed loops and aborts on an error, so a request that fails up
// front cannot show up as a very fast case.
json build(const Request& r) {
    auto out = qv::config::make_xray_config(r.node, r.opts, 10808, 10809, "127.0.0.1", r.api, r.tunnel);
    if (!out) {
        std::fprintf(stderr, "make_xray_config failed: %s\n", out.error().c_str());
        std::abort();
    }
    return *out;
}

// The request is copied into the call each time, as the command hands over its own arguments.
void BM_make(benchmark::State& state, Request (*make_request)()) {
    const Request r = make_request();
    state.counters["output_bytes"] = static_cast<double>(build(r).dump().size());
    for (auto _ : state) {
        // The result is not checked because build has just succeeded with the same arguments;
        // DoNotOptimize keeps the compiler from dropping it.
        auto out = qv::config::make_xray_config(r.node, r.opts, 10808, 10809, "127.0.0.1", r.api, r.tunnel);
        benchmark::DoNotOptimize(out);
    }
}

void BM_floor(benchmark::State& state, Request (*make_request)()) {
    const std::string text = build(make_request()).dump();
    for (auto _ : state) {
        std::string again = json::parse(text).dump();
        benchmark::DoNotOptimize(again);
    }
}

// The library names these runs BM_make/reality_lists_dns and so on. RatioReporter pairs them by
// the part after the slash, so a make and its floor must share the case name exactly.
BENCHMARK_CAPTURE(BM_make, reality_lists_dns, reality_request);
BENCHMARK_CAPTURE(BM_floor, reality_lists_dns, reality_request);
BENCHMARK_CAPTURE(BM_make, provider_20k, provider_request);
BENCHMARK_CAPTURE(BM_floor, provider_20k, provider_request);

// Console output plus, at the end, make/floor for each case.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as mean or median are skipped, and so is a run without iterations,
            // which has no time per iteration.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const std::string name = run.benchmark_name();
            const auto slash = name.find('/');
            if (slash == std::string::npos) continue;
            // BM_make/provider_20k is stored as times_["provider_20k"]["BM_make"]. With
            // repetitions the last one overwrites the earlier ones. The value is in the run's time
            // unit, so both halves of a pair need the same unit.
            times_[name.substr(slash + 1)][name.substr(0, slash)] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [which, t] : times_) {
            const auto make = t.find("BM_make");
            const auto floor = t.find("BM_floor");
            // A benchmark filter that leaves out one half of a pair gives no ratio, and the test
            // for a positive floor avoids dividing by zero. Make 90 over floor 30 prints 3.00,
            // just within the target; a higher ratio is printed too but does not fail the run.
            if (make == t.end() || floor == t.end() || floor->second <= 0) continue;
            std::printf("ratio %-20s make %.1f / parse+dump %.1f = %.2f (target <= 3)\n", which.c_str(),
                        make->second, floor->second, make->second / floor->second);
        }
    }

  private:
    // Case name, then function name, then real time per iteration.
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the flags it knows out of argv, so whatever is left counts as unrecognized
    // and ends the program with 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

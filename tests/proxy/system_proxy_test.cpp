/*
 * Tests switching the Windows proxy settings on and off by running fake reg and powershell scripts
 * and comparing the log of their calls. Each FakeDir offers its folder as the program search, and
 * marker files in it make a script fail or wait. The ProxyRecord remembers whether the program
 * itself set the proxy: a set marks it on success, and a clear acts only when it is marked. Tests
 * therefore pass the same record to both.
 */
#include "proxy/system_proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "text/result.hpp"

namespace qv::proxy {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// A recording stand-in for reg and powershell: logs its name and arguments (one call per line, fields
// separated by 0x1F), fails when told so by a marker file, and can hold a call until released.
constexpr const char* kFake = R"(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$0")
sep=$(printf '\037')
rec=$name
for a in "$@"; do rec="$rec$sep$a"; done
printf '%s\n' "$rec" >> "$dir/calls.log"
if [ "$name" = reg ] && [ -e "$dir/gate-$4-$8" ]; then
  while [ ! -e "$dir/release" ]; do sleep 0.01; done
fi
[ -e "$dir/fail-$name" ] && exit 1
[ "$name" = reg ] && [ -e "$dir/fail-$4" ] && exit 1
exit 0
)";

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Positions matter: the script sees the value name as $4 and the data as $8. A logged call starts
// with the program name, so there they have index 4 and 8 too.
std::vector<std::string> reg_add(const std::string& name, const std::string& type, const std::string& data) {
    return {"reg", "add", kKey, "/v", name, "/t", type, "/d", data, "/f"};
}

// The script text must be a single line, because the log holds one call per line.
const std::vector<std::string> kRefresh = {"powershell", "-NoProfile", "-Command",
                                           std::string(kRefreshScript)};

// A temporary folder with the fake programs in it. Leaving a name out of the list plays a system
// without that program.
class FakeDir {
  public:
    explicit FakeDir(std::initializer_list<const char*> programs = {"reg", "powershell"}) {
        std::string tmpl = (fs::temp_directory_path() / "qv-proxy-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer.
        path_ = ::mkdtemp(tmpl.data());
        for (const char* p : programs) {
            std::ofstream(path_ / p) << kFake;
            fs::permissions(path_ / p, fs::perms::owner_all);
        }
    }
    ~FakeDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    FakeDir(const FakeDir&) = delete;
    FakeDir& operator=(const FakeDir&) = delete;

    [[nodiscard]] platform::ProgramSearch search() const { return platform::ProgramSearch({path_}); }
    // Opening the stream creates the file; the script looks only at its existence.
    void mark(const std::string& file) const { std::ofstream(path_ / file) << ""; }
    void unmark(const std::string& file) const { fs::remove(path_ / file); }

    // A missing log reads as no calls, which tests rely on after clear_log(). An empty last
    // argument would be lost, since getline gives no field after the final separator; the reg
    // calls end in /f.
    [[nodiscard]] Calls calls() const {
        Calls calls;
        std::ifstream in(path_ / "calls.log");
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::stringstream ss(line);
            std::string f;
            while (std::getline(ss, f, '\x1f')) fields.push_back(f);
            calls.push_back(fields);
        }
        return calls;
    }
    void clear_log() const { fs::remove(path_ / "calls.log"); }

    // Polls the log until `pred` holds; a guard against hanging, not a timing check.
    template <class Pred>
    bool wait_for(Pred pred) const {
        // Gives up after 3000 rounds with 10 ms pauses, at least 30 seconds.
        for (int i = 0; i < 3000; ++i) {
            if (pred(calls())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    fs::path path_;
};

class SystemProxy : public ::testing::Test {
  protected:
    ProxyRecord record;  // the program's record, fresh for every test
};

TEST_F(SystemProxy, SetWritesThreeValuesInOrderThenRefreshesAndClearUndoesOnlyEnable) {
    FakeDir fake;
    ASSERT_TRUE(enable_system_proxy(fake.search(), record, "10808", "10809"));
    EXPECT_TRUE(proxy_set_by_app(record));
    // The first port is the SOCKS one and the second serves both http and https. ProxyEnable is
    // written last, so the proxy goes on only when its address and exceptions are in place.
    EXPECT_EQ(fake.calls(),
              (Calls{reg_add("ProxyServer", "REG_SZ",
                             "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808"),
                     reg_add("ProxyOverride", "REG_SZ", "localhost;127.*;10.*;172.16.*;192.168.*;<local>"),
                     reg_add("ProxyEnable", "REG_DWORD", "1"), kRefresh}));
    // By entry, with separators: 10 + 6 + 5 + 9 + 10 + 7 = 47.
    EXPECT_EQ(kProxyOverride.size(), 47u);

    fake.clear_log();
    clear_system_proxy_if_set(fake.search(), record);
    // Server and exceptions stay as written; only the switch goes back to 0.
    EXPECT_EQ(fake.calls(), (Calls{reg_add("ProxyEnable", "REG_DWORD", "0"), kRefresh}));
    EXPECT_FALSE(proxy_set_by_app(record));

    fake.clear_log();
    clear_system_proxy_if_set(fake.search(), record);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SystemProxy, PortTextsGoInUnchecked) {
    const std::pair<std::string, std::string> cases[] = {{"", ""}, {"abc", "1 2"}, {"{}", "65536"}};
    for (const auto& [socks, http] : cases) {
        FakeDir fake;
        ASSERT_TRUE(enable_system_proxy(fake.search(), record, socks, http));
        EXPECT_EQ(fake.calls().at(0).at(8),
                  "http=127.0.0.1:" + http + ";https=127.0.0.1:" + http + ";socks=127.0.0.1:" + socks);
    }
}

TEST_F(SystemProxy, FailingWriteStopsTheSetAndLeavesTheRecord) {
    const std::string order[] = {"ProxyServer", "ProxyOverride", "ProxyEnable"};
    for (const bool set_before : {false, true}) {
        for (std::size_t failing = 0; failing < 3; ++failing) {
            FakeDir fake;
            if (set_before) {
                ASSERT_TRUE(enable_system_proxy(fake.search(), record, "1", "2"));
            }
            fake.clear_log();
            fake.mark("fail-" + order[failing]);
            auto r = enable_system_proxy(fake.search(), record, "10808", "10809");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "reg add " + order[failing] + " returned non-zero");
            const auto calls = fake.calls();
            // The fake logs a call before it fails, so the failing write counts: with failing = 1,
            // ProxyServer and ProxyOverride are logged, 2 calls.
            ASSERT_EQ(calls.size(), failing + 1) << "no later write and no refresh";
            for (std::size_t i = 0; i <= failing; ++i) EXPECT_EQ(calls[i].at(4), order[i]);
            // A failed set neither marks the record nor unmarks one left by an earlier set.
            EXPECT_EQ(proxy_set_by_app(record), set_before);
            // A second fake without the failure marker lets the clear succeed, so the next round
            // starts with an unmarked record.
            FakeDir ok;
            clear_system_proxy_if_set(ok.search(), record);
        }
    }
}

TEST_F(SystemProxy, RegMissing) {
    FakeDir fake({"powershell"});
    auto r = enable_system_proxy(fake.search(), record, "10808", "10809");
    ASSERT_FALSE(r);
    // A program that is not found keeps its bare name, and starting that gives the system's text
    // for a missing file. This differs from a reg that ran and returned non-zero.
    EXPECT_EQ(r.error(), "reg add ProxyServer failed: No such file or directory");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(proxy_set_by_app(record));
    EXPECT_EQ(reg_set_internet_setting(fake.search(), "ProxyEnable", "REG_DWORD", "0").error(),
              "reg add ProxyEnable failed: No such file or directory");
}

TEST_F(SystemProxy, RefreshFailureOrAbsenceIsIgnored) {
    FakeDir failing;
    failing.mark("fail-powershell");
    ASSERT_TRUE(enable_system_proxy(failing.search(), record, "10808", "10809"));
    EXPECT_TRUE(proxy_set_by_app(record));
    FakeDir missing({"reg"});
    ASSERT_TRUE(enable_system_proxy(missing.search(), record, "10808", "10809"));
    // The three reg writes; the refresh could not start and left no trace.
    EXPECT_EQ(missing.calls().size(), 3u);
    clear_system_proxy_if_set(missing.search(), record);
    EXPECT_FALSE(proxy_set_by_app(record));
}

TEST_F(SystemProxy, ClearInAFreshProcessStartsNothing) {
    FakeDir fake;
    platform::App app{{}, fake.search(), nullptr, nullptr, nullptr};
    // The record is unmarked, so nothing may be written: switching ProxyEnable off here could undo
    // a proxy that someone else set.
    clear_system_proxy(app, record);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(SystemProxy, FailedClearKeepsTheRecordSoTheNextClearTriesAgain) {
    FakeDir fake;
    platform::App app{{}, fake.search(), nullptr, nullptr, nullptr};
    ASSERT_TRUE(set_system_proxy(app, record, "10808", "10809"));
    fake.clear_log();
    // Makes each reg call fail, whatever value it writes.
    fake.mark("fail-reg");
    clear_system_proxy(app, record);
    // Unlike a set, a clear still refreshes after its write has failed.
    EXPECT_EQ(fake.calls(), (Calls{reg_add("ProxyEnable", "REG_DWORD", "0"), kRefresh}));
    EXPECT_TRUE(proxy_set_by_app(record));

    fake.unmark("fail-reg");
    fake.clear_log();
    clear_system_proxy(app, record);
    EXPECT_EQ(fake.calls(), (Calls{reg_add("ProxyEnable", "REG_DWORD", "0"), kRefresh}));
    EXPECT_FALSE(proxy_set_by_app(record));
}

TEST_F(SystemProxy, ConcurrentClearsWriteOnce) {
    FakeDir fake;
    ASSERT_TRUE(enable_system_proxy(fake.search(), record, "10808", "10809"));
    fake.clear_log();
    std::vector<std::thread> threads;
    // All six threads share one record. The first to get it clears the proxy, and the others must
    // find it unmarked and start nothing, so 2 calls are logged instead of up to 12.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { clear_system_proxy_if_set(fake.search(), record); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.calls(), (Calls{reg_add("ProxyEnable", "REG_DWORD", "0"), kRefresh}));
    EXPECT_FALSE(proxy_set_by_app(record));
}

TEST_F(SystemProxy, SetDuringAClearIsMarkedAfterTheClear) {
    FakeDir fake;
    ASSERT_TRUE(enable_system_proxy(fake.search(), record, "10808", "10809"));
    fake.clear_log();
    // The marker names value and data, so it holds only the write of 0; the set's own ProxyEnable
    // write of 1 passes.
    fake.mark("gate-ProxyEnable-0");  // the clear's write waits inside reg until released
    std::thread clearing([&] { clear_system_proxy_if_set(fake.search(), record); });
    // The script logs before it waits at the gate, so one logged call means the clear is now
    // inside reg.
    ASSERT_TRUE(fake.wait_for([](const Calls& c) { return c.size() == 1; }));
    Result<void> set_result;
    std::thread setting([&] { set_result = enable_system_proxy(fake.search(), record, "20808", "20809"); });
    // The set writes and refreshes while the clear is held, then waits for the record's lock.
    ASSERT_TRUE(fake.wait_for([](const Calls& c) { return c.size() == 5; }));
    // Five calls are logged by now: the held clear, the set's three writes and its refresh. Only
    // now may the clear go on.
    fake.mark("release");
    clearing.join();
    setting.join();
    ASSERT_TRUE(set_result);
    EXPECT_TRUE(proxy_set_by_app(record)) << "the set finished after the clear and must stay recorded";
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], reg_add("ProxyEnable", "REG_DWORD", "0"));
    EXPECT_EQ(calls[4], kRefresh);
    // The clear's own refresh, which can run only after its held write has returned.
    EXPECT_EQ(calls[5], kRefresh);
}

}  // namespace
}  // namespace qv::proxy

/*
 * Runs the reading of `reg` output and the choice of the device identifier against a shell script
 * in place of `reg`. Each test that needs an app builds its own TestApp, so the stored file, the
 * canned registry answers and the log of `reg` calls start fresh. The identifier comes from the
 * stored file if that is usable, else from MachineGuid, else it is generated, and the result is
 * stored when there is an app data folder. The tests check the returned value together with the
 * file's bytes and the call log, which show which source was used.
 */
#include "platform/device_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_app.hpp"

namespace qv::platform {
namespace {

// The value line sits between a key line and blank lines, all ending in CRLF, so a parser must
// find its line and keep the carriage return out of the identifier.
constexpr const char* kGuidOutput =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
    "    MachineGuid    REG_SZ    0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\r\n\r\n";

// A fake `reg` that answers `query <key> /v <name>` from the file reg.<name>.out beside it, and prints
// nothing (as for a missing value) otherwise.
void install_reg(test::TestApp& t) {
    // With the arguments `query <key> /v <name>` the name is the fourth, hence $4. The key is
    // ignored here, so tests that care about it compare the call log.
    t.fake_program(
        "reg", "f=\"$(dirname \"$0\")/reg.$4.out\"; if [ -f \"$f\" ]; then cat \"$f\"; exit 0; fi; exit 1");
}

// The script reads this file anew at every run, so a test can add an answer between two calls on
// the same app.
void reg_answers(test::TestApp& t, const std::string& value, std::string_view output) {
    test::write_bytes(t.programs_dir() / ("reg." + value + ".out"), output);
}

TEST(DeviceIdentity, MachineGuidParsing) {
    struct Case {
        const char* output;
        const char* expected;  // null: none
    };
    // Eight characters is the shortest value taken: "short" is passed over for the 12345678 on the
    // next line, and 1234567 alone gives none. Tabs separate as well as spaces, and white space
    // after the value is dropped.
    const Case cases[] = {
        {kGuidOutput, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
        {"MachineGuid REG_SZ short\nMachineGuid REG_SZ 12345678\n", "12345678"},
        {"MachineGuid REG_SZ 1234567\n", nullptr},
        {"MachineGuid\tREG_EXPAND_SZ\tabcdefgh  \t\n", "abcdefgh"},
        {"ERROR: The system was unable to find the specified registry key or value.\n", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = parse_machine_guid(c.output);
        // A null must not reach the std::string constructor, so a case without a value is compared
        // with nullopt instead.
        if (c.expected) {
            EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.output;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.output;
        }
    }
}

TEST(DeviceIdentity, RegSzParsing) {
    EXPECT_EQ(parse_reg_sz("    ProductName    REG_SZ    Windows 11 Pro\r\n", "ProductName"),
              "Windows 11 Pro");
    // An empty value and a value of another type both read as an empty string, not as an error.
    EXPECT_EQ(parse_reg_sz("    ProductName    REG_SZ\r\n", "ProductName"), "");
    EXPECT_EQ(parse_reg_sz("    ProductName    REG_DWORD    0x1\r\n", "ProductName"), "");
    // The first matching line has no data, so the search goes on to the second.
    EXPECT_EQ(parse_device_model("  SystemProductName  REG_SZ   \n  SystemProductName  REG_SZ  Box 9\n"),
              "Box 9");
    EXPECT_EQ(parse_device_model("  BIOSVendor  REG_SZ  Acme\n"), "");
}

TEST(DeviceIdentity, DescriptiveTextsThroughReg) {
    test::TestApp t;
    install_reg(t);
    reg_answers(
        t, "ProductName",
        "HKEY_LOCAL_MACHINE\\...\\CurrentVersion\r\n    ProductName    REG_SZ    Windows 10 Home\r\n");
    EXPECT_EQ(os_version_string(t.app.programs), "Windows 10 Home");
    // Until now DisplayVersion had no answer and the product name stood alone; from here it is
    // appended after one space.
    reg_answers(t, "DisplayVersion", "    DisplayVersion    REG_SZ    22H2\r\n");
    EXPECT_EQ(os_version_string(t.app.programs), "Windows 10 Home 22H2");
    EXPECT_EQ(device_model(t.app.programs), "");
    reg_answers(t, "SystemProductName", "    SystemProductName    REG_SZ    Model X\r\n");
    EXPECT_EQ(device_model(t.app.programs), "Model X");

    const auto calls = t.calls("reg");
    // Stops the test before the indexing below could run past the end. The exact count is left
    // open.
    ASSERT_GE(calls.size(), 4U);
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        "/v", "ProductName"}));
    // This is still the first os_version_string call: the second value is asked for even though it
    // had no answer then.
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        "/v", "DisplayVersion"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"query", "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS",
                                                      "/v", "SystemProductName"}));

    test::TestApp none;  // no reg program at all
    EXPECT_EQ(os_version_string(none.app.programs), "");
    EXPECT_EQ(device_model(none.app.programs), "");
    EXPECT_EQ(machine_guid(none.app.programs), std::nullopt);
}

// The identifier is trimmed for the answer while the file keeps its bytes. "abc" would be too
// short for a MachineGuid, so that minimum does not apply to a stored identifier.
TEST(DeviceIdentity, StoredIdentifierWinsAndIsNotRewritten) {
    test::TestApp t;
    install_reg(t);
    reg_answers(t, "MachineGuid", kGuidOutput);
    const auto file = t.app.folders.app_data / "device_hwid";
    test::write_bytes(file, "  abc\r\n");
    EXPECT_EQ(load_device_hwid(t.app), "abc");
    EXPECT_EQ(test::read_bytes(file), "  abc\r\n");
    EXPECT_TRUE(t.calls("reg").empty());
}

TEST(DeviceIdentity, MachineGuidReplacesAnEmptyOrUnreadableFile) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL and what follows it in the string. 1025 characters is one over
    // the limit. The last entry would trim to a usable "abc", but the file holds 70,005 bytes and
    // is refused for its size.
    const std::vector<std::optional<std::string>> contents{
        "", " \r\n\t", "\xFF\xFE", std::nullopt,
        // Unusable in a request header: a line break, a NUL or another control byte inside, or too long.
        "abc\r\nx-evil: 1", "abc\ndef", "ab\0cd"s, "ab\x1B[0m", "ab\x7F", std::string(1025, 'a'),
        std::string(1 << 20, 'a'), "  " + std::string(70'000, ' ') + "abc"};
    for (const auto& content : contents) {
        SCOPED_TRACE(content ? content->substr(0, 20) : "no file");
        test::TestApp t;
        install_reg(t);
        reg_answers(t, "MachineGuid", kGuidOutput);
        const auto file = t.app.folders.app_data / "device_hwid";
        if (content) test::write_bytes(file, *content);
        EXPECT_EQ(load_device_hwid(t.app), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        EXPECT_EQ(test::read_bytes(file), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        // Checked for every row, so a file that was already there must end with these permissions
        // too, not just a newly made one.
        EXPECT_EQ(test::mode_of(file), 0600U);
        EXPECT_EQ(test::mode_of(t.app.folders.app_data), 0700U);
        EXPECT_EQ(t.calls("reg"),
                  (std::vector<std::vector<std::string>>{
                      {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}}));
    }
}

// Only a regular file is read: a link in the file's place (whatever it points to), a FIFO (which would hold
// the window until someone writes to it) or a folder counts as no file, and the identifier then stored
// replaces the link or FIFO without writing through it; a link planted as the temporary file is not written
// through either.
TEST(DeviceIdentity, OnlyARegularFileIsReadAndNothingIsWrittenThroughALink) {
    enum class Plant : std::uint8_t { LinkToUsable, LinkToEmpty, LinkToNowhere, Fifo, TempLink };
    const struct {
        std::string_view what;
        Plant plant;
    } rows[] = {
        {"a link to a usable identifier", Plant::LinkToUsable},
        {"a link to an empty file", Plant::LinkToEmpty},
        {"a link to nowhere", Plant::LinkToNowhere},
        {"a FIFO", Plant::Fifo},
        {"the temporary file a link", Plant::TempLink},
    };
    const std::string guid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TestApp t;
        install_reg(t);
        reg_answers(t, "MachineGuid", kGuidOutput);
        const auto& data = t.app.folders.app_data;
        std::filesystem::create_directories(data);
        const auto file = data / "device_hwid";
        const auto victim = t.root() / "victim";
        // The target's content is kept for the later check that nothing was written through the
        // link.
        const std::string victim_holds = row.plant == Plant::LinkToUsable ? "planted-id" : "";
        // For these two plants the target stays absent, so that its appearance later would reveal
        // a write through the link.
        if (row.plant != Plant::LinkToNowhere && row.plant != Plant::Fifo)
            test::write_bytes(victim, victim_holds);
        if (row.plant == Plant::Fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            // In the TempLink row the identifier file itself does not exist; the link occupies the
            // name used for the temporary file.
            std::filesystem::create_symlink(victim,
                                            row.plant == Plant::TempLink ? data / "device_hwid.tmp" : file);
        }
        EXPECT_EQ(load_device_hwid(t.app), guid);
        // symlink_status does not follow links, so a link to a regular file would fail here.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(test::read_bytes(file), guid);
        EXPECT_EQ(test::mode_of(file), 0600U);
        // Asked without following links, since a dangling link would otherwise look like no file.
        // Neither the planted link nor a leftover temporary file may remain.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data / "device_hwid.tmp")));
        if (row.plant == Plant::LinkToNowhere || row.plant == Plant::Fifo) {
            EXPECT_FALSE(std::filesystem::exists(victim));
        } else {
            EXPECT_EQ(test::read_bytes(victim), victim_holds);
        }
        // The next call reads the file it stored.
        EXPECT_EQ(load_device_hwid(t.app), guid);
        // Still one call after two loads, which proves the second answer came from the file.
        EXPECT_EQ(t.calls("reg").size(), 1U);
    }
}

TEST(DeviceIdentity, UsableStoredIdentifiersAreKeptAsTheyAre) {
    // Exactly 1024 characters still pass, and the limit counts the trimmed text: the last file
    // holds 1026 bytes. A tab inside and non-ASCII UTF-8 are kept, while white space at the ends
    // is dropped from the answer.
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {"a\tb", "a\tb"},
        {"\t\xD0\xB8\xD0\xB4 42\r\n", "\xD0\xB8\xD0\xB4 42"},
        {" " + std::string(1024, 'z') + "\n", std::string(1024, 'z')},
    };
    for (const auto& [content, id] : cases) {
        SCOPED_TRACE(content.substr(0, 20));
        test::TestApp t;
        install_reg(t);
        reg_answers(t, "MachineGuid", kGuidOutput);
        const auto file = t.app.folders.app_data / "device_hwid";
        test::write_bytes(file, content);
        EXPECT_EQ(load_device_hwid(t.app), id);
        EXPECT_EQ(test::read_bytes(file), content);
        EXPECT_TRUE(t.calls("reg").empty());
    }
}

TEST(DeviceIdentity, GeneratedIdentifierIsStoredAndReused) {
    test::TestApp t;  // no reg: no MachineGuid
    const auto first = load_device_hwid(t.app);
    // The middle number must end in 00 and the last one is the process id.
    EXPECT_TRUE(std::regex_match(first, std::regex("qrvt-[0-9]+00-[0-9]+"))) << first;
    EXPECT_TRUE(first.ends_with("-" + std::to_string(::getpid()))) << first;
    EXPECT_EQ(load_device_hwid(t.app), first);
    EXPECT_EQ(test::read_bytes(t.app.folders.app_data / "device_hwid"), first);
}

TEST(DeviceIdentity, AskedAtOnceAllAnswerTheOneStoredIdentifier) {
    // A race shows up by chance, so it is tried 20 times, each with a fresh app where no
    // identifier is stored yet.
    for (int round = 0; round < 20; ++round) {
        test::TestApp t;  // no reg: each id made is new
        std::vector<std::string> ids(8);
        std::vector<std::thread> askers;
        // The vector has its final size before the threads start, so each thread writes to its own
        // element through a stable reference. The elements are read after all joins.
        for (auto& id : ids) askers.emplace_back([&] { id = load_device_hwid(t.app); });
        for (auto& a : askers) a.join();
        for (const auto& id : ids) ASSERT_EQ(id, ids.front()) << "round " << round;
        ASSERT_EQ(test::read_bytes(t.app.folders.app_data / "device_hwid"), ids.front()) << "round " << round;
    }
}

TEST(DeviceIdentity, WithoutAnAppDataFolderNothingIsStored) {
    test::TestApp t;
    install_reg(t);
    reg_answers(t, "MachineGuid", kGuidOutput);
    // With an empty path there is nowhere to store the identifier, so each load asks the registry
    // again: two loads, two calls.
    t.app.folders.app_data.clear();
    EXPECT_EQ(load_device_hwid(t.app), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(load_device_hwid(t.app), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(t.calls("reg").size(), 2U);
    EXPECT_FALSE(std::filesystem::exists(t.root() / "data"));
}

}  // namespace
}  // namespace qv::platform

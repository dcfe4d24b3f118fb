/*
 * Checks how the TUN process is judged to be running: a pid is read from a file in the temporary
 * folder, tasklist is asked about it, and the answer is searched for a matching line. The first
 * two tests give text straight to the parsers; the others run the whole path, mostly against a
 * fake tasklist.
 */
#include "tun/tun_alive.hpp"

#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace qv::tun {
namespace {

TEST(TunAlive, PidFileParsing) {
    // Outer white space, one plus sign and leading zeros are accepted. 4294967295 is the largest
    // 32-bit value, so 4294967296 gives no pid.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {" 1234 \n", 1234}, {"+7", 7},      {"0012", 12}, {"4294967295", 4294967295U},
        {"4294967296", {}}, {"-7", {}},     {"++7", {}},  {"+", {}},
        {"", {}},           {"  \r\n", {}}, {"12a", {}},  {"1 2", {}},
        {"abc", {}},        {"0x10", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_tun_pid(text), expected) << text;
    }
}

TEST(TunAlive, TasklistLineMatching) {
    // The image name matches in either letter case, but the pid must fill its whole field: 12345
    // does not match 1234, nor 1234 match 123. A space before the opening quote spoils the line.
    const std::tuple<const char*, std::uint32_t, bool> cases[] = {
        {"\"sing-box.exe\",\"1234\",\"Console\",\"1\",\"20,480 K\"\r\n", 1234, true},
        {"\"SING-BOX.EXE\",\"1234\",\"Console\",\"1\",\"20,480 K\"\r\n", 1234, true},
        {"\"other.exe\",\"1\"\n\"sing-box.exe\",\"1234\",\"Services\"", 1234, true},
        {"\"sing-box.exe\",\"12345\",\"Console\"\n", 1234, false},
        {"\"sing-box.exe\",\"1234\",\"Console\"\n", 123, false},
        {"INFO: No tasks are running which match the specified criteria.\r\n", 1234, false},
        {" \"sing-box.exe\",\"1234\"\n", 1234, false},
        {"", 1234, false},
    };
    for (const auto& [output, pid, expected] : cases) {
        EXPECT_EQ(tasklist_lists_singbox(output, pid), expected) << output;
    }
}

TEST(TunAlive, AsksTasklistWithBothFilters) {
    test::TestApp t;
    t.fake_program_printing("tasklist", "\"sing-box.exe\",\"77\",\"Console\",\"1\",\"9,000 K\"\r\n");
    // The padded "+077" must reach tasklist as plain decimal 77, which shows that the parsed
    // number is passed on, not the file's text.
    test::write_bytes(t.app.folders.temp / "quorvatide_tun.pid", " +077 \r\n");
    EXPECT_TRUE(tun_process_alive(t.app));
    EXPECT_EQ(t.calls("tasklist"),
              (std::vector<std::vector<std::string>>{
                  {"/FI", "PID eq 77", "/FI", "IMAGENAME eq sing-box.exe", "/FO", "CSV", "/NH"}}));

    // The pid file stays as it was, so only the changed tasklist output can turn the answer to
    // false.
    t.fake_program_printing("tasklist", "INFO: No tasks are running which match the specified criteria.\r\n");
    EXPECT_FALSE(tun_process_alive(t.app));
}

TEST(TunAlive, FalseWithoutAUsablePidFileOrTasklist) {
    test::TestApp t;
    t.fake_program_printing("tasklist", "\"sing-box.exe\",\"5\"\n");
    EXPECT_FALSE(tun_process_alive(t.app));  // no pid file
    test::write_bytes(t.app.folders.temp / "quorvatide_tun.pid", "letters");
    EXPECT_FALSE(tun_process_alive(t.app));
    // Neither a missing nor an unreadable pid gets as far as starting tasklist.
    EXPECT_TRUE(t.calls("tasklist").empty());

    test::TestApp bare;  // no tasklist program
    test::write_bytes(bare.app.folders.temp / "quorvatide_tun.pid", "5");
    EXPECT_FALSE(tun_process_alive(bare.app));
}

}  // namespace
}  // namespace qv::tun

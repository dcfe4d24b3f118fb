/*
 * Runs the reg, tasklist and powershell programs of the host folder as child processes and
 * compares their exit codes and output with fixed texts. The fixture makes a temporary tree and
 * points the children's environment at it, so registry data, machine files, applications and the
 * program path come from what a test has written there. A test writes its files first, then calls
 * run(), which builds the command with host() and waits for the result. Tests that need a process
 * still running use spawn and read its events to the end before they go on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/process.hpp"
#include "proxy/system_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using qv::platform::Command;
using qv::platform::Output;

// The short form is what the tests pass in; a query answers with the long form in kKeyShown.
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kKeyShown =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
// Unlike kNotFound, which comes on the error stream with exit code 1, this is ordinary output with
// exit code 0.
const std::string kNoTasks = "INFO: No tasks are running which match the specified criteria.\r\n";

class HostTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the X's in place, so it needs a writable string. The empty root folder
    // stands for a machine that has none of the files that reg reads.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-host-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_ / "root");
    }
    // With an error code, a failed removal does not throw out of the teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Every path in this environment lies below dir_, so a test's registry and applications are
    // its own. PATH names only the bin folder there, which is where a bare program name has to be
    // found.
    Command host(const std::string& program, std::vector<std::string> args) const {
        Command cmd{fs::path(QV_HOST_DIR) / program, std::move(args), {}, {}, true};
        cmd.env = {{"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_DATA_DIRS", (dir_ / "share").string()},
                   {"PATH", (dir_ / "bin").string()},
                   {"QV_HOST_ROOT", (dir_ / "root").string()}};
        return cmd;
    }
    // A program that runs and exits with 1 still gives a result; only a run that fails as a whole
    // is reported here. The caller then goes on with an empty Output, so its own checks fail too.
    Output run(const std::string& program, std::vector<std::string> args) const {
        auto r = qv::platform::run(host(program, std::move(args)));
        EXPECT_TRUE(r) << r.error();
        return r ? *r : Output{};
    }
    // The stream has closed by the end of its statement, so the file is complete before its mode
    // changes. An executable gets mode 0700.
    void write(const fs::path& rel, const std::string& text, bool executable = false) const {
        fs::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel) << text;
        if (executable) fs::permissions(dir_ / rel, fs::perms::owner_all);
    }
    [[nodiscard]] const fs::path& dir() const { return dir_; }

  private:
    fs::path dir_;
};

// Builds the full answer to a query: an empty line, the key, the value line with four blanks
// before each field, and an empty line, all with CRLF.
std::string query_layout(const std::string& key, const std::string& name, const std::string& type,
                         const std::string& data) {
    return "\r\n" + key + "\r\n    " + name + "    " + type + "    " + data + "\r\n\r\n";
}

// --- reg ------------------------------------------------------------------------------------------------

TEST_F(HostTest, RegQueryOfAnAbsentValue) {
    const auto r = run("reg", {"query", kKey, "/v", "ProxyServer"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotFound);
    // The data folder first appears with an add.
    EXPECT_FALSE(fs::exists(dir() / "data")) << "a query creates nothing";
}

TEST_F(HostTest, RegAddThenQueryRoundTrip) {
    struct Case {
        std::string name, type, data, shown;
    };
    // Numbers go in as decimal and come back as lower-case hexadecimal without padding, so
    // 4294967295 shows as 0xffffffff. Strings come back unchanged, even when empty or with blanks
    // at the ends. ProxyEnable is there twice to show that a second add replaces the first.
    const Case cases[] = {
        {"ProxyServer", "REG_SZ", "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808",
         "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808"},
        {"ProxyOverride", "REG_SZ", "localhost;127.*;10.*;172.16.*;192.168.*;<local>",
         "localhost;127.*;10.*;172.16.*;192.168.*;<local>"},
        {"ProxyEnable", "REG_DWORD", "1", "0x1"},
        {"ProxyEnable", "REG_DWORD", "0", "0x0"},
        {"Big", "REG_DWORD", "4294967295", "0xffffffff"},
        {"Empty", "REG_SZ", "", ""},
        {"Spaced", "REG_SZ", "  two  words ", "  two  words "},
    };
    for (const auto& c : cases) {
        const auto add = run("reg", {"add", kKey, "/v", c.name, "/t", c.type, "/d", c.data, "/f"});
        EXPECT_EQ(add.exit_code, 0) << add.err;
        EXPECT_EQ(add.out, "The operation completed successfully.\r\n");
        const auto q = run("reg", {"query", kKey, "/v", c.name});
        EXPECT_EQ(q.exit_code, 0) << q.err;
        EXPECT_EQ(q.out, query_layout(kKeyShown, c.name, c.type, c.shown));
    }
    // Key and value names ignore letter case; the value keeps the spelling it was created with.
    const auto q = run(
        "reg", {"query", "HKEY_CURRENT_USER\\software\\microsoft\\windows\\currentversion\\internet settings",
                "/v", "proxyenable"});
    EXPECT_EQ(q.exit_code, 0);
    // 0x0 is from the second of the two ProxyEnable rows.
    EXPECT_NE(q.out.find("    ProxyEnable    REG_DWORD    0x0\r\n"), std::string::npos);

    struct stat st{};
    ASSERT_EQ(::stat((dir() / "data/com.quorvatide.app").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the folder and the registry
    // file are open to their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir() / "data/com.quorvatide.app/host-registry.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each refusal exits with 1 and leaves the output empty. The usage hint names the operation for
// add and query, and plain REG for an operation that is not supported or not given.
TEST_F(HostTest, RegRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // 4294967296 is one more than a REG_DWORD holds, so it is refused like a word and not wrapped
    // to 0.
    const Case cases[] = {
        {{"add", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/t", "REG_SZ", "/d", "x",
          "/f"},
         "ERROR: Access is denied.\r\n"},
        {{"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "one", "/f"},
         "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n"},
        {{"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
         "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n"},
        {{"add", kKey, "/t", "REG_SZ"}, "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n"},
        {{"query", "HKXX\\Software", "/v", "x"},
         "ERROR: Invalid key name.\r\nType \"REG QUERY /?\" for usage.\r\n"},
        {{"query", kKey, "/v"}, "ERROR: Invalid syntax.\r\nType \"REG QUERY /?\" for usage.\r\n"},
        {{"delete", kKey}, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"},
        {{}, "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"},
    };
    for (const auto& c : cases) {
        const auto r = run("reg", c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(HostTest, RegMachineValuesComeFromTheHost) {
    const std::string crypto = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
    const std::string version = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const std::string bios = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
    struct Case {
        std::string key, name;
        std::optional<std::string> data;
    };
    // A bare host: nothing to answer.
    for (const auto& c : {Case{crypto, "MachineGuid", {}}, Case{version, "ProductName", {}},
                          Case{version, "DisplayVersion", {}}, Case{bios, "SystemProductName", {}}}) {
        // With the root still empty, a missing source file must read as a missing value and not as
        // some other error.
        const auto r = run("reg", {"query", c.key, "/v", c.name});
        EXPECT_EQ(r.exit_code, 1) << c.name;
        EXPECT_EQ(r.err, kNotFound);
    }
    write("root/etc/machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
    write("root/etc/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    write("root/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
    // The machine id becomes a GUID by lower-casing it and cutting it 8-4-4-4-12, so
    // 3D1219C7C4C5... gives 3d1219c7-c4c5-.... ProductName comes from NAME and not from
    // PRETTY_NAME. The last two rows show that key and value name must both match.
    const Case cases[] = {
        {crypto, "MachineGuid", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        {version, "ProductName", "Debian GNU/Linux"},
        {version, "DisplayVersion", "12"},
        {bios, "SystemProductName", "Standard PC (Q35 + ICH9, 2009)"},
        {version, "CurrentBuild", {}},
        {"HKLM\\SOFTWARE\\Other", "MachineGuid", {}},
    };
    for (const auto& c : cases) {
        const auto r = run("reg", {"query", c.key, "/v", c.name});
        if (c.data) {
            EXPECT_EQ(r.exit_code, 0) << c.name;
            // substr(4) cuts off "HKLM" and keeps the backslash after it, so the long root name
            // fits in front.
            EXPECT_EQ(r.out, query_layout("HKEY_LOCAL_MACHINE" + c.key.substr(4), c.name, "REG_SZ", *c.data));
        } else {
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_EQ(r.err, kNotFound);
        }
    }
    // A machine id that is not 32 hexadecimal digits is no GUID.
    write("root/etc/machine-id", "not-a-machine-id\n");
    // The same query succeeded above, so the file is read anew at each run.
    EXPECT_EQ(run("reg", {"query", crypto, "/v", "MachineGuid"}).exit_code, 1);
}

// The values share one registry file, so every add has to read it and write it back whole. Two
// adds that overlapped without a lock could lose a value, which would show as a failed query
// below.
TEST_F(HostTest, RegConcurrentAddsKeepEveryValue) {
    std::vector<qv::platform::Spawned> running;
    for (int i = 0; i < 8; ++i) {
        // Spawned without waiting, so that the eight processes run side by side.
        auto s = qv::platform::spawn(host("reg", {"add", kKey, "/v", "V" + std::to_string(i), "/t", "REG_SZ",
                                                  "/d", std::to_string(i), "/f"}));
        ASSERT_TRUE(s) << s.error();
        running.push_back(std::move(*s));
    }
    // Reads each child's events to the end, so the queries start after all the adds are done.
    for (auto& s : running)
        while (s.events->next()) {
        }
    for (int i = 0; i < 8; ++i) {
        const auto q = run("reg", {"query", kKey, "/v", "V" + std::to_string(i)});
        EXPECT_EQ(q.exit_code, 0) << i;
    }
}

// --- tasklist -------------------------------------------------------------------------------------------

TEST_F(HostTest, TasklistFindsALiveChildByPidAndName) {
    // Sleeps long enough to be alive through the queries below, and is killed before its 30
    // seconds are over.
    auto child = qv::platform::spawn(Command{"/bin/sleep", {"30"}, {}, {}, false});
    ASSERT_TRUE(child) << child.error();
    const std::string pid = std::to_string(child->child->pid());
    struct Case {
        std::string image;
        std::optional<std::string> shown;
    };
    // The name matches in any letter case and with or without ".exe". With the suffix the answer
    // repeats the filter's spelling; without it the answer shows the process's own name, so
    // "Sleep" gives "sleep". The "sing-box.exe" row has the right PID and still finds nothing,
    // since both filters must hold.
    const Case cases[] = {{"sleep.exe", "sleep.exe"},
                          {"SLEEP.EXE", "SLEEP.EXE"},
                          {"Sleep", "sleep"},
                          {"sing-box.exe", {}},
                          {"sleep.ex", {}}};
    for (const auto& c : cases) {
        const auto r =
            run("tasklist", {"/FI", "PID eq " + pid, "/FI", "IMAGENAME eq " + c.image, "/FO", "CSV", "/NH"});
        EXPECT_EQ(r.exit_code, 0);
        if (c.shown) {
            // Memory use differs from run to run, so the pattern leaves its digits and commas open
            // and fixes the rest.
            EXPECT_TRUE(std::regex_match(r.out, std::regex("\"" + *c.shown + "\",\"" + pid +
                                                           "\",\"Console\",\"1\",\"[0-9,]+ K\"\r\n")))
                << r.out;
        } else {
            EXPECT_EQ(r.out, kNoTasks) << c.image;
        }
    }
    // Without /NH the header line comes first, and without a name filter the process appears under
    // its own name.
    const auto with_header = run("tasklist", {"/FI", "PID eq " + pid, "/FO", "CSV"});
    EXPECT_TRUE(
        with_header.out.starts_with("\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
                                    "\"sleep\",\"" +
                                    pid + "\","))
        << with_header.out;

    ASSERT_TRUE(child->child->kill());
    // Waits for the end of the child's events; asking straight after the kill could still find the
    // process.
    while (child->events->next()) {
    }
    const auto gone =
        run("tasklist", {"/FI", "PID eq " + pid, "/FI", "IMAGENAME eq sleep.exe", "/FO", "CSV", "/NH"});
    EXPECT_EQ(gone.out, kNoTasks);
}

// In order: an operator other than eq, an unknown filter field, a PID that is no number, a format
// other than CSV, and an unknown switch.
TEST_F(HostTest, TasklistRefusals) {
    const std::vector<std::string> cases[] = {
        {"/FI", "PID ne 1", "/FO", "CSV"},
        {"/FI", "USERNAME eq x", "/FO", "CSV"},
        {"/FI", "PID eq x", "/FO", "CSV"},
        {"/FO", "TABLE"},
        {"/X"},
    };
    for (const auto& args : cases) {
        const auto r = run("tasklist", args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
    }
}

// --- powershell -----------------------------------------------------------------------------------------

TEST_F(HostTest, PowershellRefreshesNothingAndRefusesTheUnknown) {
    // Passes the script constant that the proxy code declares, so the host program has to keep up
    // when that text changes.
    const auto refresh =
        run("powershell", {"-NoProfile", "-Command", std::string(qv::proxy::kRefreshScript)});
    EXPECT_EQ(refresh.exit_code, 0);
    EXPECT_EQ(refresh.out + refresh.err, "");
    // The -File row has the accepted form but another script name, so the form alone is not
    // enough.
    const std::vector<std::string> unknown[] = {
        {"-NoProfile", "-Command", "Get-Process"},
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", (dir() / "other.ps1").string()},
        {"-Version"},
        {},
    };
    for (const auto& args : unknown) {
        const auto r = run("powershell", args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(HostTest, PowershellListsTheDesktopApplications) {
    const std::string bin = (dir() / "bin").string();
    const std::string spaced = (dir() / "bin dir").string();
    // The names matter: alpha is in both folders to test duplicates, and uninstall-tool can be run
    // but must not be listed.
    for (const char* p : {"bin/alpha", "bin/delta", "bin/epsilon", "bin/omega", "bin dir/alpha",
                          "bin dir/gamma", "bin/uninstall-tool"})
        write(p, "#!/bin/sh\n", true);
    write("bin/plain", "not executable");
    const std::string e = "[Desktop Entry]\nType=Application\n";
    // The plain Name wins over the translated one, and the %U field code is no part of the path.
    write("data/applications/a.desktop", e + "Name=Alpha\nName[de]=Alfa\nExec=" + bin + "/alpha %U\n");
    write("data/applications/bare.desktop", e + "Name=Delta\nExec=delta --flag\n");
    // Another name and another path than a.desktop, but the same program name, alpha; the first
    // entry found stays and this one is dropped.
    write("data/applications/dup.desktop", e + "Name=Alpha Again\nExec=\"" + spaced + "/alpha\"\n");
    // This entry and the NoDisplay one run epsilon, which share/applications lists properly. If
    // either got through, it would come first and take the place of the Epsilon line.
    write("data/applications/hidden.desktop", e + "Name=Hidden\nHidden=true\nExec=" + bin + "/epsilon\n");
    write("data/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=http://127.0.0.1/\n");
    write("data/applications/missing.desktop", e + "Name=Missing\nExec=" + bin + "/nothere\n");
    write("data/applications/nodisplay.desktop",
          e + "Name=NoDisplay\nNoDisplay=true\nExec=" + bin + "/epsilon\n");
    write("data/applications/omega.desktop", e + "Name=Ωmega\nExec=omega\n");
    write("data/applications/plain.desktop", e + "Name=Plain\nExec=plain\n");
    // Entries in subfolders count too, and the quotes keep a path with a blank in one piece.
    write("data/applications/sub/x.desktop", e + "Name=Gamma\nExec=\"" + spaced + "/gamma\" %f\n");
    write("data/applications/unins.desktop", e + "Name=Remove It\nExec=uninstall-tool\n");
    write("data/applications/wrong-group.desktop",
          "[Desktop Action x]\nType=Application\nName=W\nExec=omega\n");
    // Has the same file name as the entry in the data folder, which comes first and hides this
    // one.
    write("share/applications/a.desktop", e + "Name=Shadowed\nExec=" + bin + "/epsilon\n");
    write("share/applications/e.desktop", e + "Name=Epsilon\nExec=epsilon\n");
    // The script holds nothing but a comment, so the list cannot come from running it: the host
    // program knows it by its file name.
    write("temp/quorvatide-listapps.ps1", "\xEF\xBB\xBF# script\n");

    const auto r = run("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                      (dir() / "temp" / "quorvatide-listapps.ps1").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Each line is name, program name and full path. The order follows the files and not the
    // names: the data folder in path order, its subfolder included, then the share folder. That is
    // why Gamma, from sub/x.desktop, comes after Ωmega.
    EXPECT_EQ(r.out, "Alpha|alpha|" + bin + "/alpha\r\n" +         //
                         "Delta|delta|" + bin + "/delta\r\n" +     //
                         "Ωmega|omega|" + bin + "/omega\r\n" +     //
                         "Gamma|gamma|" + spaced + "/gamma\r\n" +  //
                         "Epsilon|epsilon|" + bin + "/epsilon\r\n");

    // The name is the accepted one, but the file has to exist as well.
    const auto missing = run("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                            (dir() / "nowhere" / "quorvatide-listapps.ps1").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_FALSE(missing.err.empty());
}

}  // namespace

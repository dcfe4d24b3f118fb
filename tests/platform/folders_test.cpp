#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/programs.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-folders-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
  public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Folders, FromTheEnvironment) {
    struct Case {
        const char *xdg, *home, *temp, *tmpdir, *runtime;
        fs::path app_data, tmp;
    };
    // Without TEMP and TMPDIR the files go to the user's own runtime folder, else to an owner-only folder of
    // the program's own in /tmp, never to the shared /tmp itself.
    const fs::path own = private_temp_dir("/tmp");
    ASSERT_EQ(own, fs::path("/tmp/quorvatide-" + std::to_string(::getuid())));
    const Case cases[] = {
        {"/x/data", "/h", "/t1", "/t2", "/r", "/x/data/com.quorvatide.app", "/t1"},
        {nullptr, "/h", nullptr, "/t2", "/r", "/h/.local/share/com.quorvatide.app", "/t2"},
        {"", "/h", "", "", "/run/user/7", "/h/.local/share/com.quorvatide.app", "/run/user/7"},
        {"", "/h", "", "", "", "/h/.local/share/com.quorvatide.app", own},
        {"relative/data", "/h", nullptr, nullptr, "relative", "/h/.local/share/com.quorvatide.app", own},
    };
    for (const auto& c : cases) {
        EnvScope env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        env.set("TEMP", c.temp);
        env.set("TMPDIR", c.tmpdir);
        env.set("XDG_RUNTIME_DIR", c.runtime);
        const auto f = folders_from_environment();
        EXPECT_EQ(f.app_data, c.app_data);
        EXPECT_EQ(f.temp, c.tmp);
    }
    const auto f = folders_from_environment();
    EXPECT_TRUE(fs::exists(f.exe_dir / fs::read_symlink("/proc/self/exe").filename()));
    EXPECT_EQ(f.resource_dir, f.exe_dir);
}

TEST(Folders, OwnTemporaryFolderIsRefusedWhenPlanted) {
    TempDir tmp;
    const auto own = tmp.path() / ("quorvatide-" + std::to_string(::getuid()));
    EXPECT_EQ(private_temp_dir(tmp.path()), own);
    EXPECT_EQ(mode_of(own), 0700u);
    ::chmod(own.c_str(), 0777);
    EXPECT_EQ(private_temp_dir(tmp.path()), own);
    EXPECT_EQ(mode_of(own), 0700u);
    fs::remove(own);
    // A link in its place (to a folder someone else can read) is not ours; neither is a file.
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", own);
    EXPECT_EQ(private_temp_dir(tmp.path()), fs::path());
    fs::remove(own);
    std::ofstream(own) << "x";
    EXPECT_EQ(private_temp_dir(tmp.path()), fs::path());
}

// A folder of that name that another user made (and may read and fill) is not ours either.
TEST(Folders, OwnTemporaryFolderOfAnotherUserIsRefused) {
    TempDir tmp;
    const auto own = tmp.path() / ("quorvatide-" + std::to_string(::getuid()));
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    if (::chown(own.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "only root can give a folder to another user here";
    EXPECT_EQ(private_temp_dir(tmp.path()), fs::path());
}

TEST(Folders, NoFollowFilesRefuseALinkInTheirPlace) {
    TempDir tmp;
    const auto victim = tmp.path() / "victim";
    std::ofstream(victim) << "victim";
    const auto link = tmp.path() / "quorvatide_tun.lock";
    fs::create_symlink(victim, link);
    const auto read = read_file_no_follow(link);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Too many levels of symbolic links");
    const auto written = write_file_no_follow(link, "7", false);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file(victim).value_or(""), "victim");
    ASSERT_TRUE(write_file_no_follow(tmp.path() / "plain", "7", false));
    EXPECT_EQ(read_file_no_follow(tmp.path() / "plain").value_or(""), "7");
}

TEST(Folders, PrivateFoldersAndFiles) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b";
    ASSERT_TRUE(ensure_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    const auto file = dir / "secret";
    std::ofstream(file) << "old content that is longer";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_file(file, "new", true));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file).value(), "new");
}

TEST(Folders, ReplacingWriteLeavesNoTemporaryAndKeepsOldContentOnFailure) {
    TempDir tmp;
    const auto target = tmp.path() / "entry.json";
    ASSERT_TRUE(write_file_replacing(target, "entry.json.tmp", "one", true));
    ASSERT_TRUE(write_file_replacing(target, "entry.json.tmp", "two", true));
    EXPECT_EQ(read_file(target).value(), "two");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(tmp.path() / "entry.json.tmp"));

    // The temporary name is taken by a folder: the write fails and the entry keeps its value.
    fs::create_directory(tmp.path() / "entry.json.tmp");
    auto r = write_file_replacing(target, "entry.json.tmp", "three", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_EQ(read_file(target).value(), "two");
}

// The temporary file is made anew: a leftover or a planted link or FIFO of its name is replaced, never
// written through or waited on, and the write goes on.
TEST(Folders, ReplacingWriteMakesItsTemporaryAnew) {
    const std::vector<std::pair<std::string_view, std::function<void(const fs::path&, const fs::path&)>>>
        rows{
            {"a leftover",
             [](const fs::path& temp, const fs::path&) { std::ofstream(temp) << "old and longer"; }},
            {"a link to another file",
             [](const fs::path& temp, const fs::path& victim) {
                 std::ofstream(victim) << "victim";
                 fs::create_symlink(victim, temp);
             }},
            {"a link to nowhere",
             [](const fs::path& temp, const fs::path& victim) { fs::create_symlink(victim, temp); }},
            {"a FIFO",
             [](const fs::path& temp, const fs::path&) { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
        };
    for (const auto& [what, plant] : rows) {
        SCOPED_TRACE(what);
        TempDir tmp;
        const auto victim = tmp.path() / "victim";
        const bool had_victim = what == "a link to another file";
        plant(tmp.path() / "entry.json.tmp", victim);
        ASSERT_TRUE(write_file_replacing(tmp.path() / "entry.json", "entry.json.tmp", "new", true));
        EXPECT_EQ(read_file_no_follow(tmp.path() / "entry.json").value_or(""), "new");
        EXPECT_EQ(mode_of(tmp.path() / "entry.json"), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "entry.json.tmp")));
        EXPECT_EQ(fs::exists(fs::symlink_status(victim)), had_victim);
        if (had_victim) EXPECT_EQ(read_file(victim).value_or(""), "victim");
    }
}

// A file is read only when it is a regular file of at most the bound, opened without following a link and
// without waiting (a FIFO); the rest is refused with one text.
TEST(Folders, BoundedReadsTakeOnlyRegularFilesUpToTheBound) {
    TempDir tmp;
    const auto& dir = tmp.path();
    std::ofstream(dir / "short") << "#0a0a12";
    std::ofstream(dir / "at-bound") << std::string(16, 'x');
    std::ofstream(dir / "past-bound") << std::string(17, 'x');
    std::ofstream(dir / "empty");
    fs::create_symlink(dir / "short", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    // A file that is sparse: its size is past the bound, its content would read as nothing but zeros.
    std::ofstream(dir / "sparse") << "x";
    fs::resize_file(dir / "sparse", std::uintmax_t{1} << 30);
    const struct {
        fs::path file;
        Result<std::string> want;
    } rows[] = {
        {dir / "short", "#0a0a12"},
        {dir / "at-bound", std::string(16, 'x')},
        {dir / "empty", ""},
        {dir / "past-bound", std::unexpected("longer than 16 bytes")},
        {dir / "sparse", std::unexpected("longer than 16 bytes")},
        {dir / "link", std::unexpected("Too many levels of symbolic links")},
        {dir / "dangling", std::unexpected("Too many levels of symbolic links")},
        {dir / "fifo", std::unexpected("not a regular file")},
        {dir / "folder", std::unexpected("Is a directory")},
        {"/dev/zero", std::unexpected("not a regular file")},
        {dir / "missing", std::unexpected("No such file or directory")},
    };
    for (const auto& row : rows) EXPECT_EQ(read_bounded_file(row.file, 16), row.want) << row.file;
    // Room is taken for the file's size, not the bound: a bound past all memory reads a short file.
    EXPECT_EQ(read_bounded_file(dir / "short", std::size_t{1} << 40), "#0a0a12");
}

TEST(Folders, ReadFailureCarriesTheSystemText) {
    auto r = read_file("/nonexistent/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Programs, SearchListOrderAndFallback) {
    TempDir a, b;
    for (const auto* dir : {&a, &b}) {
        const auto p = dir->path() / "reg";
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::ofstream(a.path() / "tasklist") << "not executable";
    fs::create_directory(a.path() / "powershell");
    const ProgramSearch search({a.path(), b.path()});
    EXPECT_EQ(search.resolve("reg"), a.path() / "reg");
    EXPECT_EQ(search.resolve("tasklist"), fs::path("tasklist"));
    EXPECT_EQ(search.resolve("powershell"), fs::path("powershell"));

    EnvScope env;
    env.set("PATH", "/p1::/p2");
    const auto standard = ProgramSearch::standard("/opt/q");
    EXPECT_EQ(standard.dirs(), (std::vector<fs::path>{"/opt/q/host", "/p1", "/p2"}));
}

}  // namespace
}  // namespace qv::platform

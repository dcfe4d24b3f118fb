#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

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
    struct stat st {};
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
        const char *xdg, *home, *temp, *tmpdir;
        fs::path app_data, tmp;
    };
    const Case cases[] = {
        {"/x/data", "/h", "/t1", "/t2", "/x/data/com.quorvatide.app", "/t1"},
        {nullptr, "/h", nullptr, "/t2", "/h/.local/share/com.quorvatide.app", "/t2"},
        {"", "/h", "", "", "/h/.local/share/com.quorvatide.app", "/tmp"},
        {"relative/data", "/h", nullptr, nullptr, "/h/.local/share/com.quorvatide.app", "/tmp"},
    };
    for (const auto& c : cases) {
        EnvScope env;
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        env.set("TEMP", c.temp);
        env.set("TMPDIR", c.tmpdir);
        const auto f = folders_from_environment();
        EXPECT_EQ(f.app_data, c.app_data);
        EXPECT_EQ(f.temp, c.tmp);
    }
    const auto f = folders_from_environment();
    EXPECT_TRUE(fs::exists(f.exe_dir / fs::read_symlink("/proc/self/exe").filename()));
    EXPECT_EQ(f.resource_dir, f.exe_dir);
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

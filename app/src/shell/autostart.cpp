/*
 * Turns start at login on and off by writing or removing one desktop entry file. The file's
 * presence is the whole state and nothing is cached, so a change made outside the program shows at
 * the next query.
 */
#include "autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "text/result.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

Autostart::Autostart(fs::path dir, fs::path exe, std::string name)
    : dir_(std::move(dir)), exe_(std::move(exe)), name_(std::move(name)) {}

fs::path Autostart::default_dir() {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. With HOME unset
    // as well, the result is /.config/autostart.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/')
        return fs::path(x) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

fs::path Autostart::entry() const {
    return dir_ / "quorvatide.desktop";
}

std::string Autostart::entry_text() const {
    // Exec quoting per the desktop entry rules: the path in double quotes with ", `, $ and \ escaped.
    std::string quoted = "\"";
    for (char c : exe_.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        quoted += c;
    }
    quoted += '"';
    return "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + quoted +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    // The error is dropped, so an entry that cannot be examined counts as not enabled.
    return fs::is_regular_file(entry(), ec);
}

Result<void> Autostart::enable() const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(ec.message());
    std::ofstream out(entry(), std::ios::binary | std::ios::trunc);
    out << entry_text();
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the test below.
    out.close();
    if (!out) return std::unexpected("cannot write " + entry().string());
    return {};
}

Result<void> Autostart::disable() const {
    std::error_code ec;
    // Removing a missing file sets no error, so disabling twice succeeds.
    fs::remove(entry(), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace qv::shell

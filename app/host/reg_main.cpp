// `reg query <KEY> /v <Name>` and `reg add <KEY> /v <Name> [/t <TYPE>] [/d <DATA>] [/f]` with the Windows
// output layout. Current-user values live in a small file in the app data folder; the machine keys are
// read-only and answered from the host's own data.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "platform/folders.hpp"

namespace {

using qv::host::err;
using qv::host::iequals;
using qv::host::lower_ascii;
using qv::host::out;

constexpr std::string_view kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr std::string_view kSuccess = "The operation completed successfully.\r\n";
// Also the base of the temporary file's name in Store::save.
constexpr std::string_view kStoreName = "host-registry.json";

// Returns the exit code so that a command can report and leave in one statement.
int invalid_syntax(std::string_view op) {
    err(fmt::format("ERROR: Invalid syntax.\r\nType \"REG {} /?\" for usage.\r\n", op));
    return 1;
}

struct Key {
    std::string hive;  // HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE
    std::string path;  // below the hive, without a leading backslash
    // A bare hive is given without a trailing backslash. The text appears in query output and
    // forms part of the entry id.
    [[nodiscard]] std::string full() const { return path.empty() ? hive : hive + "\\" + path; }
};

// "hkcu\Software\X\" gives the hive HKEY_CURRENT_USER and the path "Software\X". Short and long
// hive names end up the same, and trailing backslashes go, so different spellings of one key reach
// the same entry. The path keeps its letter case for display; other hives give nullopt.
std::optional<Key> parse_key(std::string_view text) {
    const auto slash = text.find('\\');
    const auto root = text.substr(0, slash);
    Key key;
    if (iequals(root, "HKCU") || iequals(root, "HKEY_CURRENT_USER"))
        key.hive = "HKEY_CURRENT_USER";
    else if (iequals(root, "HKLM") || iequals(root, "HKEY_LOCAL_MACHINE"))
        key.hive = "HKEY_LOCAL_MACHINE";
    else
        return std::nullopt;
    if (slash != std::string_view::npos) key.path = std::string(text.substr(slash + 1));
    while (!key.path.empty() && key.path.back() == '\\') key.path.pop_back();
    return key;
}

// The form shared by both sources: machine_value derives it from host files and user_value reads
// it from the store, so query prints them alike.
struct Value {
    std::string name;
    std::string type;
    std::string data;  // REG_DWORD/REG_QWORD: the number in decimal
};

std::string shown(const Value& v) {
    // A stored "255" is printed as 0xff. std::stoull throws on text that is not a number, which
    // main reports as an error; add checks numbers before storing them, so this concerns a store
    // changed by other means.
    if (v.type == "REG_DWORD" || v.type == "REG_QWORD") return fmt::format("0x{:x}", std::stoull(v.data));
    return v.data;
}

// --- machine keys, from the host ---------------------------------------------------------------------

std::string os_release_field(std::string_view wanted) {
    std::string text = qv::host::read_host_file("/etc/os-release");
    if (text.empty()) text = qv::host::read_host_file("/usr/lib/os-release");
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto eq = line.find('=');
        // A commented-out line such as "#NAME=x" has the key "#NAME" and is passed over by this
        // same comparison.
        if (eq == std::string_view::npos || qv::host::trim(line.substr(0, eq)) != wanted) continue;
        std::string_view raw = qv::host::trim(line.substr(eq + 1));
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                // A backslash escapes the next character in double quotes only; in single quotes
                // it is kept as text. VERSION_ID="24.04" gives 24.04.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = std::string(raw);
        }
        return value;
    }
    return {};
}

// Turns the host's 32 hexadecimal digits into groups of 8, 4, 4, 4 and 12:
// "0123456789abcdef0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef". Any other
// content gives an empty string, which machine_value reports as not found.
std::string machine_guid() {
    const std::string text = qv::host::read_host_file("/etc/machine-id");
    const std::string_view id = qv::host::trim(text);
    // The length has to be settled before the substr calls below, which throw when the start lies
    // beyond the end.
    if (id.size() != 32) return {};
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    const std::string l = lower_ascii(id);
    return fmt::format("{}-{}-{}-{}-{}", l.substr(0, 8), l.substr(8, 4), l.substr(12, 4), l.substr(16, 4),
                       l.substr(20));
}

// Maps a fixed set of key and name pairs to host data. The answer carries the spelling from this
// table and not the caller's, and the type is REG_SZ throughout.
std::optional<Value> machine_value(const Key& key, std::string_view name) {
    // The literals below are lower-case, so the path must be folded before it is compared.
    const std::string path = lower_ascii(key.path);
    std::string data;
    std::string canonical;
    if (path == "software\\microsoft\\cryptography" && iequals(name, "MachineGuid")) {
        canonical = "MachineGuid";
        data = machine_guid();
    } else if (path == "software\\microsoft\\windows nt\\currentversion" && iequals(name, "ProductName")) {
        canonical = "ProductName";
        data = os_release_field("NAME");
    } else if (path == "software\\microsoft\\windows nt\\currentversion" && iequals(name, "DisplayVersion")) {
        canonical = "DisplayVersion";
        data = os_release_field("VERSION_ID");
    } else if (path == "hardware\\description\\system\\bios" && iequals(name, "SystemProductName")) {
        canonical = "SystemProductName";
        data = std::string(qv::host::trim(qv::host::read_host_file("/sys/class/dmi/id/product_name")));
    }
    // Covers two cases at once: a pair that is not in the table, and a host that has no data for
    // it.
    if (data.empty()) return std::nullopt;
    return Value{canonical, "REG_SZ", data};
}

// --- current-user keys, from the store ----------------------------------------------------------------

// The store: one JSON object; each entry is keyed by the lower-cased "key\name" (the registry ignores
// letter case) and keeps the spelling of its first write.
class Store {
  public:
    // Touches no file, so a Store may be made before it is known whether there is anything to
    // read.
    explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Serialises readers and writers across processes; a read-modify-write must not lose another's value.
    bool lock() {
        // The lock file lives in this folder, so the folder must exist first.
        if (!qv::platform::ensure_private_dir(dir_)) return false;
        // The lock is held on a file of its own, so replacing the JSON file does not disturb it.
        lock_fd_ = ::open((dir_ / "host-registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) return false;
        // Waits until another holder is done; a signal during the wait only restarts it.
        while (::flock(lock_fd_, LOCK_EX) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    ~Store() {
        // Closing the descriptor releases the lock, so the Store must stay alive from load to
        // save.
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    // A copy would hold the same descriptor and close it a second time.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A missing, unreadable or unparsable file, or one whose top level is not an object, counts as
    // an empty store. The last argument of parse turns exceptions off; a failure then gives a
    // discarded value, which is not an object.
    nlohmann::json load() const {
        const auto text = qv::platform::read_file(dir_ / kStoreName);
        if (!text) return nlohmann::json::object();
        auto j = nlohmann::json::parse(*text, nullptr, false);
        return j.is_object() ? j : nlohmann::json::object();
    }
    bool save(const nlohmann::json& j) const {
        // The text is produced before the write begins. dump throws on strings that are not valid
        // UTF-8, and in that case the stored file is untouched.
        return qv::platform::write_file_replacing(dir_ / kStoreName, std::string(kStoreName) + ".tmp",
                                                  j.dump(2) + "\n", true)
            .has_value();
    }

  private:
    std::filesystem::path dir_;
    int lock_fd_ = -1;
};

std::string entry_id(const Key& key, std::string_view name) {
    // Key and name are folded together: "Software\X" under HKEY_CURRENT_USER with the name "Foo"
    // gives "hkey_current_user\software\x\foo".
    return lower_ascii(key.full() + "\\" + std::string(name));
}

std::filesystem::path store_dir() {
    return qv::platform::folders_from_environment().app_data;
}

std::optional<Value> user_value(const Key& key, std::string_view name) {
    const auto dir = store_dir();
    if (dir.empty()) return std::nullopt;
    Store store(dir);
    // Tested before locking, because lock creates the folder and the lock file; a query on a fresh
    // profile leaves nothing behind.
    if (!std::filesystem::exists(dir / kStoreName)) return std::nullopt;
    if (!store.lock()) return std::nullopt;
    const auto j = store.load();
    const auto it = j.find(entry_id(key, name));
    // value() throws on anything but an object, so an entry of another kind is treated as absent.
    if (it == j.end() || !it->is_object()) return std::nullopt;
    Value v{it->value("name", std::string(name)), it->value("type", "REG_SZ"), it->value("data", "")};
    return v;
}

// --- commands -------------------------------------------------------------------------------------------

struct Options {
    std::string key;
    // Optional, so that a switch given with empty text differs from one not given, and a repeated
    // switch can be noticed.
    std::optional<std::string> value_name, type, data;
    bool force = false;
};

// Expects the program name, the verb and the key at positions 0 to 2, followed by switches in any
// order. /v, /t and /d may appear once each and take the next argument whatever it looks like. A
// repeat, a missing value or an unknown switch gives nullopt, as do /t, /d and /f on a query.
std::optional<Options> parse_options(const std::vector<std::string>& args, bool allow_add_options) {
    if (args.size() < 3) return std::nullopt;
    Options o;
    o.key = args[2];
    for (std::size_t i = 3; i < args.size(); ++i) {
        const auto& a = args[i];
        const bool has_next = i + 1 < args.size();
        if (iequals(a, "/v") && has_next && !o.value_name)
            o.value_name = args[++i];
        else if (allow_add_options && iequals(a, "/t") && has_next && !o.type)
            o.type = args[++i];
        else if (allow_add_options && iequals(a, "/d") && has_next && !o.data)
            o.data = args[++i];
        else if (allow_add_options && iequals(a, "/f"))
            o.force = true;
        else
            return std::nullopt;
    }
    return o;
}

int query(const std::vector<std::string>& args) {
    const auto o = parse_options(args, false);
    if (!o || !o->value_name) return invalid_syntax("QUERY");
    const auto key = parse_key(o->key);
    if (!key) {
        err("ERROR: Invalid key name.\r\nType \"REG QUERY /?\" for usage.\r\n");
        return 1;
    }
    // parse_key yields just two hives, so everything that is not the machine hive goes to the
    // store.
    const auto value = key->hive == "HKEY_LOCAL_MACHINE" ? machine_value(*key, *o->value_name)
                                                         : user_value(*key, *o->value_name);
    if (!value) {
        err(kNotFound);
        return 1;
    }
    // The blank lines, the four-space gaps and the CRLF ends belong to the layout that readers of
    // the output parse.
    out(fmt::format("\r\n{}\r\n    {}    {}    {}\r\n\r\n", key->full(), value->name, value->type,
                    shown(*value)));
    return 0;
}

// Normalises a number to decimal: "0x1F" gives "31" and "007" gives "7". A sign, trailing
// characters, empty text or a value beyond 64 bits gives nullopt, as does 4294967296 for a
// REG_DWORD.
std::optional<std::string> number_text(std::string_view data, bool dword) {
    std::uint64_t n = 0;
    int base = 10;
    // More than two characters are required, so a lone "0x" is read as decimal, stops at the 'x'
    // and is rejected.
    if (data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X')) {
        data.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), n, base);
    if (ec != std::errc() || end != data.data() + data.size() || data.empty()) return std::nullopt;
    if (dword && n > 0xFFFFFFFFull) return std::nullopt;
    return std::to_string(n);
}

// Checks the syntax, key, hive and type before the store is touched, so a refused command changes
// nothing on disk. From the lock onwards, load, change and save form one step as seen by other
// processes.
int add(const std::vector<std::string>& args) {
    auto o = parse_options(args, true);
    if (!o || !o->value_name) return invalid_syntax("ADD");
    const auto key = parse_key(o->key);
    if (!key) {
        err("ERROR: Invalid key name.\r\nType \"REG ADD /?\" for usage.\r\n");
        return 1;
    }
    if (key->hive == "HKEY_LOCAL_MACHINE") {
        err("ERROR: Access is denied.\r\n");
        return 1;
    }
    const std::string type = o->type.value_or("REG_SZ");
    // Stored in upper case because shown compares type names exactly when the value is read back.
    const std::string upper_type = [&] {
        std::string t = type;
        for (char& c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return t;
    }();
    std::string data = o->data.value_or("");
    if (upper_type == "REG_DWORD" || upper_type == "REG_QWORD") {
        // A numeric type without /d is stored as 0, whereas an explicit empty /d is a syntax
        // error.
        const auto n = number_text(o->data ? *o->data : "0", upper_type == "REG_DWORD");
        if (!n) return invalid_syntax("ADD");
        data = *n;
    } else if (upper_type != "REG_SZ" && upper_type != "REG_EXPAND_SZ") {
        err("ERROR: Invalid value type.\r\n");
        return 1;
    }
    const auto dir = store_dir();
    Store store(dir);
    // The empty folder is tested first, so lock is not tried without a place for its file.
    if (dir.empty() || !store.lock()) {
        err("ERROR: Access is denied.\r\n");
        return 1;
    }
    auto j = store.load();
    const auto id = entry_id(*key, *o->value_name);
    const auto existing = j.find(id);
    // A rewrite keeps the name as first written: after /v Foo, a later /v foo changes the data and
    // still shows "Foo".
    const std::string name = existing != j.end() && existing->is_object()
                                 ? existing->value("name", *o->value_name)
                                 : *o->value_name;
    j[id] = {{"key", key->full()}, {"name", name}, {"type", upper_type}, {"data", data}};
    // Success is reported only once the store has been written.
    if (!store.save(j)) {
        err("ERROR: Access is denied.\r\n");
        return 1;
    }
    out(kSuccess);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is kept, unlike in a plain argument list, because parse_options counts
    // positions from it.
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) {
        err("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
        return 1;
    }
    // Exceptions from JSON, number or file handling end here as an error line and exit code 1.
    try {
        if (iequals(args[1], "query")) return query(args);
        if (iequals(args[1], "add")) return add(args);
    } catch (const std::exception& e) {
        err(fmt::format("ERROR: {}\r\n", e.what()));
        return 1;
    }
    err(fmt::format("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"));
    return 1;
}

#include "stats_text.hpp"

#include <cctype>
#include <cstdint>
#include <optional>

namespace qv::host {
namespace {

class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    void skip_space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])) != 0) ++pos_;
    }
    bool done() {
        skip_space();
        return pos_ >= s_.size();
    }
    bool take(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string word() {
        skip_space();
        const auto start = pos_;
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) != 0 || s_[pos_] == '_')) {
            ++pos_;
        }
        return std::string(s_.substr(start, pos_ - start));
    }
    std::optional<std::uint64_t> number() {
        skip_space();
        std::uint64_t n = 0;
        const auto start = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])) != 0) {
            n = n * 10 + static_cast<std::uint64_t>(s_[pos_] - '0');
            ++pos_;
        }
        if (pos_ == start) return std::nullopt;
        return n;
    }
    // A double-quoted text with C-style escapes (\" \\ \n \t and three-digit octal bytes).
    std::optional<std::string> quoted() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            const char e = s_[pos_++];
            if (e >= '0' && e <= '7') {
                int v = e - '0';
                for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i) {
                    v = v * 8 + (s_[pos_++] - '0');
                }
                out.push_back(static_cast<char>(v));
            } else if (e == 'n') {
                out.push_back('\n');
            } else if (e == 't') {
                out.push_back('\t');
            } else {
                out.push_back(e);
            }
        }
        return std::nullopt;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<nlohmann::json> stats_text_to_json(std::string_view text) {
    auto stat = nlohmann::json::array();
    Reader r(text);
    while (!r.done()) {
        if (r.word() != "stat" || !(r.take(':'), true))
            return std::unexpected(std::string("unexpected reply"));
        char close = 0;
        if (r.take('<'))
            close = '>';
        else if (r.take('{'))
            close = '}';
        else
            return std::unexpected(std::string("unexpected reply"));
        nlohmann::json item = {{"name", ""}, {"value", 0}};
        while (!r.take(close)) {
            const auto key = r.word();
            if (key.empty() || !r.take(':')) return std::unexpected(std::string("unexpected reply"));
            if (key == "name") {
                auto name = r.quoted();
                if (!name) return std::unexpected(std::string("unexpected reply"));
                item["name"] = *name;
            } else if (key == "value") {
                const bool negative = r.take('-');
                auto value = r.number();
                if (!value) return std::unexpected(std::string("unexpected reply"));
                item["value"] =
                    negative ? nlohmann::json(-static_cast<std::int64_t>(*value)) : nlohmann::json(*value);
            } else {
                return std::unexpected(std::string("unexpected field ") + key);
            }
        }
        stat.push_back(std::move(item));
    }
    return nlohmann::json{{"stat", std::move(stat)}};
}

}  // namespace qv::host

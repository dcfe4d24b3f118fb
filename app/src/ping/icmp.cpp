#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "ping/probes.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"

namespace qv::ping {

namespace {

constexpr std::chrono::seconds kPingLimit{4};

// The code point at `i` of well-formed UTF-8, advancing `i`.
UChar32 next_code_point(std::string_view s, std::int32_t& i) {
    const auto byte = [&](std::int32_t k) {
        return static_cast<UChar32>(static_cast<unsigned char>(s[static_cast<std::size_t>(k)]));
    };
    const UChar32 b0 = byte(i);
    int extra = 0;
    UChar32 c = b0;
    if (b0 >= 0xF0) {
        extra = 3;
        c = b0 & 0x07;
    } else if (b0 >= 0xE0) {
        extra = 2;
        c = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
        extra = 1;
        c = b0 & 0x1F;
    }
    ++i;
    const auto n = static_cast<std::int32_t>(s.size());
    for (int k = 0; k < extra && i < n; ++k, ++i) c = (c << 6) | (byte(i) & 0x3F);
    return c;
}

// Splits at runs of Unicode White_Space.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t token = std::string_view::npos;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        const std::int32_t at = i;
        const UChar32 c = next_code_point(s, i);
        const bool space = u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
        if (space) {
            if (token != std::string_view::npos)
                out.push_back(s.substr(token, static_cast<std::size_t>(at) - token));
            token = std::string_view::npos;
        } else if (token == std::string_view::npos) {
            token = static_cast<std::size_t>(at);
        }
    }
    if (token != std::string_view::npos) out.push_back(s.substr(token));
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The usual decimal form: optional sign, digits with an optional fraction (or a fraction alone), optional
// exponent; nothing after it.
std::optional<double> parse_decimal(std::string_view s) {
    std::size_t i = 0;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t number_start = i;
    std::size_t int_digits = 0;
    std::size_t int_significant = 0;  // integer digits after leading zeros
    while (i < s.size() && is_digit(s[i])) {
        if (int_significant > 0 || s[i] != '0') ++int_significant;
        ++int_digits;
        ++i;
    }
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            ++frac_digits;
            ++i;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        if (i == s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    double value = 0;
    const auto [end, ec] =
        std::from_chars(s.data() + number_start, s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the size of the integer part and the exponent tell which.
        const bool overflow = static_cast<long long>(int_significant) + exponent > 0;
        value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::uint64_t saturate_round(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    if (r <= 0) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

}  // namespace

std::optional<std::uint64_t> parse_ping_time(std::string_view output) {
    const std::string text = text::utf8_lossy(output);
    constexpr std::string_view kKey = "time=";
    for (const auto token : split_white_space(text)) {
        if (!token.starts_with(kKey)) continue;
        if (const auto v = parse_decimal(token.substr(kKey.size()))) return saturate_round(*v);
    }
    return std::nullopt;
}

asio::awaitable<Result<std::uint64_t>> icmp_ping(platform::App& app, std::string host) {
    // ping would read such a host as an option.
    if (host.starts_with('-')) co_return std::unexpected(std::string("no ICMP reply"));

    platform::Command cmd;
    cmd.program = app.programs.resolve("ping");
    cmd.args = {"-c", "1", "-t", "2", host};
    cmd.no_console = false;
    // The run waits on the blocking pool; past the limit this call answers and the run goes on there until
    // ping ends by itself, so the child is still reaped.
    // GCC 12 mishandles lambdas and temporaries built inside a co_await expression: name them first.
    auto work = [cmd = std::move(cmd)] { return platform::run(cmd); };
    auto wait = platform::run_blocking(*app.runtime, std::move(work));
    auto run = co_await platform::with_deadline(std::move(wait), kPingLimit);
    if (!run) co_return std::unexpected(std::string("timeout"));
    if (!*run) co_return std::unexpected(std::string("ping spawn failed: unknown error"));
    const auto& output = **run;
    if (!output) co_return std::unexpected("ping spawn failed: " + output.error());
    if (const auto ms = parse_ping_time(output->out)) co_return *ms;
    co_return std::unexpected(std::string("no ICMP reply"));
}

}  // namespace qv::ping

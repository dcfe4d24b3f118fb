#include "text/json_text.hpp"

namespace qv::text {
namespace {

using json = nlohmann::json;

// The bracket at which `text` first reaches the nesting limit, counted outside strings. Called once the
// reader has stopped there, so the text before it is well-formed JSON.
TextPosition deep_bracket(std::string_view text) {
    TextPosition at;
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        ++at.column;
        if (c == '\n') {
            ++at.line;
            at.column = 0;
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth >= kJsonNestingLimit) return at;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return at;
}

json::parse_error too_deep_error(TextPosition at) {
    nlohmann::detail::position_t pos;
    pos.lines_read = at.line - 1;
    pos.chars_read_current_line = at.column;
    pos.chars_read_total = 0;
    return json::parse_error::create(101, pos, "recursion limit exceeded", nullptr);
}

// The library's own tree builder, stopped at the bracket that goes too deep before it builds anything.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

  public:
    BoundedBuilder(json& result, std::string_view text, bool throw_errors)
        : Base(result, throw_errors), text_(text), allow_exceptions_(throw_errors) {}

    // The parser calls these through the builder's own type (no virtual calls): they hide the base's on
    // purpose.
    // NOLINTBEGIN(bugprone-derived-method-shadowing-base-method)
    bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    // NOLINTEND(bugprone-derived-method-shadowing-base-method)

    [[nodiscard]] std::optional<TextPosition> too_deep() const { return too_deep_; }

  private:
    bool enter() {
        if (++depth_ < kJsonNestingLimit) return true;
        too_deep_ = deep_bracket(text_);
        if (allow_exceptions_) throw too_deep_error(*too_deep_);
        return false;
    }

    std::string_view text_;
    bool allow_exceptions_;
    std::size_t depth_ = 0;
    std::optional<TextPosition> too_deep_;
};

}  // namespace

json parse_json(std::string_view text) {
    json result;
    BoundedBuilder builder(result, text, true);
    json::sax_parse(text, &builder);
    return result;
}

json parse_json_or_discarded(std::string_view text) {
    json result;
    BoundedBuilder builder(result, text, false);
    if (!json::sax_parse(text, &builder) || builder.is_errored()) return json(json::value_t::discarded);
    return result;
}

std::expected<json, JsonTextError> read_json(std::string_view text) {
    json result;
    BoundedBuilder builder(result, text, true);
    try {
        json::sax_parse(text, &builder);
    } catch (const json::exception& e) {
        return std::unexpected(JsonTextError{e.what(), builder.too_deep()});
    }
    return result;
}

std::string recursion_limit_text(TextPosition at) {
    return "recursion limit exceeded at line " + std::to_string(at.line) + " column " +
           std::to_string(at.column);
}

json read_json_top_level(std::string_view text) {
    // The callback reader keeps its place in plain stacks; what it is told to drop is never built.
    const auto keep = [](int depth, json::parse_event_t event, json&) {
        return depth == 0 ||
               (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start);
    };
    json top = json::parse(text, keep, false);
    // The reader leaves a dropped member of an object behind as a discarded value.
    if (top.is_object()) {
        for (auto it = top.begin(); it != top.end();) it = it->is_discarded() ? top.erase(it) : std::next(it);
    }
    return top;
}

}  // namespace qv::text

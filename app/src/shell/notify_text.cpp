/*
 * Makes notification bodies fit the server: one pass over the bytes swaps markup characters for
 * entities, and other bytes, UTF-8 sequences included, pass unchanged.
 */
#include "shell/notify_text.hpp"

namespace qv::shell {

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '\'')
            out += "&apos;";
        else
            out += c;
    }
    return out;
}

// Pass raw text: a body already escaped would have its entities' ampersands escaped again.
std::string notification_body(std::string_view body, bool server_reads_markup) {
    return server_reads_markup ? escape_markup(body) : std::string(body);
}

}  // namespace qv::shell

// Texts for the desktop notification server. The summary is plain text in the notification protocol; the
// body is read as markup by servers that announce "body-markup", so there it is escaped: node names and
// provider texts reach notifications and must show as they are.
#pragma once

#include <string>
#include <string_view>

namespace qv::shell {

// The five markup characters as entities; everything else unchanged.
std::string escape_markup(std::string_view text);

// The body to send: escaped for a server that reads markup in bodies, as it is for one that does not.
std::string notification_body(std::string_view body, bool server_reads_markup);

}  // namespace qv::shell

// Keeps a machine's own proxy settings away from tests of code that reads them.
#pragma once

namespace qv::test {

// Removes http_proxy, https_proxy, all_proxy and no_proxy, in both letter cases, from this process's
// environment.
void clear_proxy_env();

}  // namespace qv::test

#include "support/proxy_env.hpp"

#include <cstdlib>
#include <initializer_list>

namespace qv::test {

void clear_proxy_env() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

}  // namespace qv::test

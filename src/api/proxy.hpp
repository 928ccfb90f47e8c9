#pragma once
// The system proxy of a direct request: the proxy environment variables, read again for every
// request (never cached, since the capture tool may point the system at itself and back).
#include <optional>

#include "api/http.hpp"
#include "core/url.hpp"

namespace api {

// HTTP_PROXY or HTTPS_PROXY by the target's scheme, else ALL_PROXY (upper case first, then lower
// case), unless NO_PROXY names the host. Values that are not http or https proxies are ignored.
std::optional<http::Proxy> system_proxy_for(const core::url::Url& target);

// A proxy from a parsed proxy address: user info taken out as the proxy's credentials.
http::Proxy proxy_from_url(const core::url::Url& proxy);

}  // namespace api

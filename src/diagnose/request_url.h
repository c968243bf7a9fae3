// Reading a URL the way Go's url.Parse does, for the two things VerifyURL needs of it:
// whether a request can be built for it at all, and the host name the redirect policy
// compares.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace diagnose {

// The URL's host name without port or IPv6 brackets, percent-escapes decoded (empty for a
// URL without a host); or the error url.Parse gives, as `parse "URL": reason`.
tolvane::Result<std::string> requestHostname(std::string_view rawURL);

}  // namespace diagnose

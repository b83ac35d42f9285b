// Per-request attributes that the reading half hands to the routing half. "path" holds the request
// target without its leading "/" (query text included).
//
// Thread safety: owned and touched only by the connection's own thread.
#pragma once

#include <map>
#include <string>

using RequestParams = std::map<std::string, std::string>;

// The file-access protocol at "/dav/" (RFC 4918 classes 1 and 2): the caller's storage and the
// folders shared with them, for file managers that mount it and for sync programs.
//
// Every operation goes through the same pieces as its JSON counterpart: storage resolution and
// grants (resource.h), the containment check and RootDir, the write budget and the usage cache,
// ReplacementFile for written files, the paste helpers for copies and moves, serveContent for
// reads, and logAction with the counterpart's action code. Answers of the JSON API are not
// changed by any of it.
#pragma once

#include "http/handler.h"
#include "http/route_policy.h"

namespace zandel {

// "/dav/" and everything below it: one route, each method handled by its own function.
void handleDav(Request& request, Response& response);

// How the connection treats a request of this route: PUT streams its body like an upload,
// GET and HEAD stream their answer like a download, the rest are short requests whose XML body
// is read first (at most 1 MiB).
inline constexpr RoutePolicy kDavRoutePolicy = {.dispatch = Dispatch::worker,
                                                .body_cap = size_t{1} << 20,
                                                .methods = MethodKinds::transfersStream};

}  // namespace zandel

// The WebSocket link to the server, as the protocol core sees it. The transports (Beast on
// Linux, WinHTTP on Windows) implement Link and call a LinkHandler from their read loop.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config.h"

namespace zda {

// The sending half of one connection. Both calls may come from any thread at the same time;
// each blocks until its frame is handed to the network (which paces a stream) and fails once
// the connection has ended.
class Link {
 public:
  virtual ~Link() = default;
  virtual zandel::Status sendText(std::string text) = 0;
  virtual zandel::Status sendBinary(std::string_view bytes) = 0;
};

// What a transport tells about one connection, in this order: opened once the upgrade
// succeeded, text for every text frame (on the read loop's thread: it must not block long),
// closed when the connection has ended and sends already fail. The Link stays valid until
// closed returns.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  virtual void opened(Link& link) = 0;
  virtual void text(std::string_view frame) = 0;
  virtual void closed() = 0;
};

// How one connection attempt ended.
struct LinkOutcome {
  bool was_open = false;  // the upgrade succeeded, so the server knew the token
  std::string reason;     // why it ended (or failed), for the log
};

// Connects to the server, serves the connection until it ends and tells why. Implemented once
// per system.
LinkOutcome runLink(const ServerAddress& address, LinkHandler& handler);

}  // namespace zda

// The Windows transport: WinHTTP's WebSocket API, TLS and the trusted roots from the system.
// The read loop runs on the calling thread with WinHttpWebSocketReceive; senders write with
// WinHttpWebSocketSend under a lock (WinHTTP allows one send and one receive at a time).
#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <mutex>

#include "link.h"
#include "version.h"
#include "win_text.h"

namespace zda {

namespace {

using zandel::Error;
using zandel::Status;

// Owns one WinHTTP handle and closes it at the end of its scope, so every early return in runLink
// releases what was opened up to then. Copying is disabled because two owners would close the same
// handle twice; null stands for a failed open and is not closed.
struct InternetHandle {
  HINTERNET handle = nullptr;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle != nullptr) {
      WinHttpCloseHandle(handle);
    }
  }
};

// Turns a WinHTTP code into the reason given for a failed or ended connection. The certificate
// codes share one text that keeps the number, so that the exact cause can still be looked up.
std::string winHttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate is not trusted (WinHTTP error " + std::to_string(code) +
             "): install its authority among the system's trusted certificates";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "cannot resolve the server's name";
    case ERROR_WINHTTP_TIMEOUT:
      return "the server did not answer in time";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// The sending side of an open WebSocket. It borrows the handle, so the socket must stay open for
// as long as senders may call in. The mutex guards closed_ and is held for the whole write; the
// read loop does not take it.
class WinHttpLink : public Link {
 public:
  explicit WinHttpLink(HINTERNET socket) : socket_(socket) {}

  Status sendText(std::string text) override {
    return send(WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, text.data(), text.size());
  }
  Status sendBinary(std::string_view bytes) override {
    return send(WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE, bytes.data(), bytes.size());
  }
  void close() {
    const std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  Status send(WINHTTP_WEB_SOCKET_BUFFER_TYPE type, const char* data, size_t size) {
    const std::lock_guard lock(mu_);
    if (closed_) {
      return Error("connection closed");
    }
    // The session is opened without the async flag, so this blocks until the write is done and the
    // caller's bytes need to live no longer than the call.
    const DWORD code =
        WinHttpWebSocketSend(socket_, type, const_cast<char*>(data), static_cast<DWORD>(size));
    if (code != NO_ERROR) {
      // After one failed send, later ones return an error without using the socket.
      closed_ = true;
      return Error("send: " + winHttpErrorText(code));
    }
    return zandel::okStatus();
  }

  HINTERNET socket_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

LinkOutcome runLink(const ServerAddress& address, LinkHandler& handler) {
  LinkOutcome outcome;
  const std::wstring agent = widen(std::string("zda/") + kAgentVersion);
  InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.handle == nullptr) {
    // Older systems without the automatic proxy setting.
    session.handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session.handle == nullptr) {
    outcome.reason = winHttpErrorText(GetLastError());
    return outcome;
  }
  // Resolving, connecting and sending get 30 s each; the 0 lets a receive wait without limit,
  // because an idle connection may be silent for long.
  WinHttpSetTimeouts(session.handle, 30000, 30000, 30000, 0);
  InternetHandle connection(
      WinHttpConnect(session.handle, widen(address.host).c_str(), address.port, 0));
  if (connection.handle == nullptr) {
    outcome.reason = winHttpErrorText(GetLastError());
    return outcome;
  }
  InternetHandle request(WinHttpOpenRequest(
      connection.handle, L"GET", widen(address.target).c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, address.secure ? WINHTTP_FLAG_SECURE : 0));
  // The upgrade option has to be set before the request is sent. The chain stops at the first call
  // that fails, so GetLastError below belongs to that call.
  if (request.handle == nullptr ||
      !WinHttpSetOption(request.handle, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0) ||
      !WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.handle, nullptr)) {
    outcome.reason = winHttpErrorText(GetLastError());
    return outcome;
  }
  DWORD status = 0;
  DWORD status_size = sizeof status;
  // The number flag delivers a DWORD instead of text. If the query fails, status keeps its 0 and
  // counts as a refusal.
  WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX);
  if (status != 101) {
    outcome.reason = "the server refused the connection: HTTP " + std::to_string(status);
    if (status == 401) {
      outcome.reason += " (check \"token\" in zda.json: the device may have been deleted)";
    } else if (status == 403) {
      outcome.reason += " (agents are disabled on the server)";
    }
    return outcome;
  }
  InternetHandle socket(WinHttpWebSocketCompleteUpgrade(request.handle, 0));
  if (socket.handle == nullptr) {
    outcome.reason = winHttpErrorText(GetLastError());
    return outcome;
  }
  // A ping every 30 s, so that a server that vanished without closing is noticed.
  DWORD keepalive_ms = 30000;
  WinHttpSetOption(socket.handle, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &keepalive_ms,
                   sizeof keepalive_ms);
  WinHttpLink link(socket.handle);
  outcome.was_open = true;
  handler.opened(link);
  // Gathers the pieces of one text message. With a 64 KiB buffer, 150 KiB of text takes at least
  // three receives: the fragment type only appends, and the message type marks the last piece,
  // after which the whole text is handed over.
  std::string message;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    DWORD received = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
    const DWORD code = WinHttpWebSocketReceive(socket.handle, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), &received, &type);
    if (code != NO_ERROR) {
      outcome.reason = winHttpErrorText(code);
      break;
    }
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      outcome.reason = "the server closed the connection";
      break;
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
      message.append(buffer.data(), received);
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
        handler.text(message);
        message.clear();
      }
    }
    // Binary frames from the server carry nothing for the agent.
  }
  // Refuses new sends before the handler hears of the end; taking the lock also waits for a send
  // in progress. The socket handle itself is closed later, when this function returns.
  link.close();
  handler.closed();
  return outcome;
}

}  // namespace zda

#include "notes/image_proxy.h"

#include <curl/curl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "http/mime_sniff.h"
#include "notes/public_address.h"

namespace zandel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 8000;
constexpr long kTotalTimeoutMs = 20000;
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr long kMaxRedirects = 2;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};

// The picture's bytes, in memory mapped for this one picture: pages are taken as the body
// arrives and given back to the system when the buffer goes. From the heap, the first large
// picture would raise the allocator's mapping threshold and every later one would stay in its
// arenas after use: a burst of 50 fetches kept 440 MiB resident.
class PictureBuffer {
 public:
  PictureBuffer() {
    void* mapped = ::mmap(nullptr, kCapacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  ~PictureBuffer() {
    if (data_ != nullptr) {
      ::munmap(data_, kCapacity);
    }
  }
  PictureBuffer(const PictureBuffer&) = delete;
  PictureBuffer& operator=(const PictureBuffer&) = delete;

  [[nodiscard]] bool mapped() const { return data_ != nullptr; }
  // False, appending nothing, when the bytes would pass the picture limit.
  bool append(const char* bytes, size_t count) {
    if (data_ == nullptr || count > kImageProxyLimit - size_) {
      return false;
    }
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
  }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  static constexpr size_t kCapacity = kImageProxyLimit;
  char* data_ = nullptr;
  size_t size_ = 0;
};

// Why a fetch was stopped from one of the callbacks.
enum class Stop { none, tooLarge, notOk, cancelled, headTimeout, blocked, noMemory };

struct Fetch {
  const Request* request = nullptr;
  CURL* easy = nullptr;
  PictureBuffer body;
  Stop stop = Stop::none;
  long status = 0;
  // Set when the head of the answer that carries the picture (status 200) is complete.
  bool final_head = false;
  // Between sending a request and the first line of its answer.
  bool awaiting_head = false;
  Clock::time_point sent_at;
};

// Every socket of the transfer is opened here, for the address curl resolved and is about to
// connect: a refused address fails this attempt and curl goes on to the next address.
curl_socket_t openGuardedSocket(void* /*clientp*/, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN ||
      !isPublicSocketAddress(&address->addr, static_cast<socklen_t>(address->addrlen))) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called once a connection stands, before each request (the first one and every redirect) is
// sent: checks the connected peer once more and starts the wait for the answer's head.
int beforeRequest(void* clientp, char* primary_ip, char* /*local_ip*/, int /*primary_port*/,
                  int /*local_port*/) {
  auto* fetch = static_cast<Fetch*>(clientp);
  if (primary_ip == nullptr || !isPublicIP(primary_ip)) {
    fetch->stop = Stop::blocked;
    return CURL_PREREQFUNC_ABORT;
  }
  fetch->awaiting_head = true;
  fetch->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t count, void* clientp) {
  auto* fetch = static_cast<Fetch*>(clientp);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    fetch->awaiting_head = false;
    return line.size();
  }
  if (line != "\r\n" && line != "\n") {
    return line.size();
  }
  long status = 0;
  curl_easy_getinfo(fetch->easy, CURLINFO_RESPONSE_CODE, &status);
  fetch->status = status;
  if (status < 200) {
    return line.size();  // an interim answer; the real one follows
  }
  if (status >= 300 && status < 400) {
    // curl follows it within the redirect rule, or ends with it (then the status is answered
    // after the transfer).
    return line.size();
  }
  if (status != 200) {
    fetch->stop = Stop::notOk;
    return 0;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(fetch->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(kImageProxyLimit)) {
    fetch->stop = Stop::tooLarge;
    return 0;
  }
  fetch->final_head = true;
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* clientp) {
  auto* fetch = static_cast<Fetch*>(clientp);
  const size_t bytes = size * count;
  if (!fetch->body.append(data, bytes)) {
    fetch->stop = fetch->body.mapped() ? Stop::tooLarge : Stop::noMemory;
    return 0;
  }
  return bytes;
}

int onProgress(void* clientp, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  auto* fetch = static_cast<Fetch*>(clientp);
  if (!requestAlive(*fetch->request).ok()) {
    fetch->stop = Stop::cancelled;
    return 1;
  }
  if (fetch->awaiting_head && Clock::now() - fetch->sent_at > kHeadTimeout) {
    fetch->stop = Stop::headTimeout;
    return 1;
  }
  return 0;
}

// The address as curl will use it, when it is an absolute http or https address with a host.
std::unique_ptr<CURLU, UrlFree> parseImageUrl(const std::string& text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (url == nullptr ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return nullptr;
  }
  std::unique_ptr<char, CurlText> scheme(raw_scheme);
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) {
    return nullptr;
  }
  std::unique_ptr<char, CurlText> host(raw_host);
  const std::string lower = asciiLower(scheme.get());
  if ((lower != "http" && lower != "https") || host == nullptr || *host == '\0') {
    return nullptr;
  }
  return url;
}

void setOptions(CURL* easy, CURLU* url, curl_slist* headers, Fetch& fetch) {
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // No proxy, whatever the environment says.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mozilla/5.0 (compatible; ZandelImageProxy/1.0)");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openGuardedSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &fetch);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, beforeRequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &fetch);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &fetch);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &fetch);
}

std::once_flag curl_initialised;

}  // namespace

void initImageProxy() {
  std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void handleNoteImageProxy(Request& request, Response& response) {
  if (request.method() != "GET" && request.method() != "HEAD") {
    return response.error(405, "Method not allowed");
  }
  const std::string address(trimUnicodeSpace(request.queryValue("url")));
  if (address.empty()) {
    return response.error(400, "Missing url");
  }
  std::unique_ptr<CURLU, UrlFree> url = parseImageUrl(address);
  if (url == nullptr) {
    return response.error(400, "Invalid url");
  }
  initImageProxy();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, "Accept: image/*,*/*;q=0.8"));
  if (easy == nullptr || headers == nullptr) {
    return response.error(400, "Bad request");
  }
  Fetch fetch;
  if (!fetch.body.mapped()) {
    return response.error(500, "Internal error");
  }
  fetch.request = &request;
  fetch.easy = easy.get();
  setOptions(easy.get(), url.get(), headers.get(), fetch);
  const CURLcode result = curl_easy_perform(easy.get());
  if (result != CURLE_OK) {
    if (fetch.stop == Stop::notOk) {
      return response.error(502, "Upstream status " + std::to_string(fetch.status));
    }
    if (fetch.stop == Stop::tooLarge) {
      return response.error(413, "Image too large");
    }
    if (fetch.final_head) {
      return response.error(502, "Read failed");
    }
    return response.error(502, "Fetch failed");
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return response.error(502, "Upstream status " + std::to_string(status));
  }
  if (fetch.body.empty()) {
    return response.error(502, "Empty image");
  }
  const std::string_view picture = fetch.body.view();
  std::string type = detectContentType(picture.substr(0, 512));
  if (!type.starts_with("image/")) {
    return response.error(415, "Not an image");
  }
  response.setHeader("Content-Type", std::move(type));
  response.setHeader("Content-Length", std::to_string(picture.size()));
  response.setHeader("Cache-Control", "private, max-age=86400");
  response.setHeader("X-Content-Type-Options", "nosniff");
  // Written from the mapping itself, which goes when the handler returns; a client that went
  // away fails the write, and there is nobody left to answer.
  (void)response.write(picture);
}

}  // namespace zandel

/*
 * Serves the WebDAV methods on user storage. handleDav() answers OPTIONS openly and sends the rest
 * through davAuth() to a dispatcher by method. A handler resolves the path to a DavResource with
 * the right it needs; one that changes something then checks the If header and the locks, works
 * through the resource's RootDir, and afterwards updates what depends on the files, such as
 * properties, locks, usage figures and the audit log. PROPFIND instead builds its XML from Entry
 * records and streams it in pieces, with large folders described on the background pool.
 */
#include "dav/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/worker_pool.h"
#include "dav/auth.h"
#include "dav/locks.h"
#include "dav/properties.h"
#include "dav/resource.h"
#include "dav/xml.h"
#include "files/paste.h"
#include "http/mime_types.h"
#include "http/serve_content.h"
#include "server/audit_log.h"
#include "server/middleware.h"
#include "server/state.h"
#include "storage/paths.h"
#include "storage/quota.h"
#include "storage/usage_cache.h"

namespace zandel {
namespace {

constexpr size_t kXmlBodyCap = kDavRoutePolicy.body_cap;
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr std::string_view kAllowed =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";
constexpr auto kDefaultLockTimeout = std::chrono::seconds(600);
// Longer requests are cut to this, and "Infinite" becomes this too, so no lock is asked to last
// longer than a day.
constexpr auto kMaxLockTimeout = std::chrono::seconds(86400);
// Copies count against the owner's own quota like the paste route's copies.
constexpr WriteRules kCopyRules{.figure = QuotaFigure::ownOnly, .replaced_leaves_usage = false};
constexpr size_t kChunkBytes = size_t{1} << 20;

// ---- answers ----

void sendXml(Response& response, int status, std::string body) {
  response.setStatus(status);
  response.setHeader("Content-Type", "application/xml; charset=utf-8");
  response.send(std::move(body));
}

// An error answer naming the precondition or postcondition that failed.
void sendCondition(Response& response, int status, std::string_view condition) {
  std::string body(kXmlHead);
  body += "<D:error xmlns:D=\"DAV:\"><D:";
  body += condition;
  body += "/></D:error>";
  sendXml(response, status, std::move(body));
}

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status));
}

// The answer to a failed resolution.
void refuse(Response& response, const Error& error) {
  // A missing right and a path leading outside the base share one 403, so the answer does not tell
  // which it was. An error not named here is taken for a server fault and carries its message.
  if (error.is(errInvalidName)) {
    return response.error(400, "Invalid filename");
  }
  if (error.is(errDavRightMissing) || error.is(errOutsideBase)) {
    return response.error(403, "Forbidden");
  }
  if (error.is(errNotFound)) {
    return response.error(404, "Not found");
  }
  response.error(500, error.message());
}

// A strong validator from the modification time (nanoseconds) and the size: it changes with
// every write the file system records.
std::string entityTag(const struct stat& info) {
  // Digits come out lowest first and are then reversed; the do-while makes zero print as "0". A
  // 255-byte file changed at 1 s and 5 ns has the tag "3b9aca05-ff", quotes included.
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, uint64_t value) {
    char digits[16];
    size_t n = 0;
    do {
      digits[n++] = kHex[value & 15];
      value >>= 4;
    } while (value != 0);
    while (n > 0) {
      out += digits[--n];
    }
  };
  std::string tag = "\"";
  hex(tag, static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ULL +
               static_cast<uint64_t>(info.st_mtim.tv_nsec));
  tag += '-';
  hex(tag, static_cast<uint64_t>(info.st_size));
  tag += '"';
  return tag;
}

std::string isoDate(time_t when) {
  // The result is UTC, hence the literal Z. gmtime_r() fills the caller's struct instead of a
  // shared one, which matters because entries are described on several threads.
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string caller(const Request& request) { return currentUsername(request); }

// Locks are keyed by the owner and the path from the owner's root, so a shared file has the same
// key whether its owner or somebody else reaches it.
std::string resourceKey(const DavResource& resource) {
  return lockKey(resource.owner, resource.owner_rel);
}

// The entry's status (links followed while they stay beneath the base).
std::optional<struct stat> statResource(const DavResource& resource) {
  // nullopt covers both a virtual folder and an entry that cannot be read, so callers that must
  // tell them apart test isStorage() as well.
  if (!resource.isStorage()) {
    return std::nullopt;
  }
  auto info = resource.base->stat(resource.rel);
  if (!info.ok()) {
    return std::nullopt;
  }
  return *info;
}

// Whether the folder holding the entry exists (and is a folder).
bool parentExists(const DavResource& resource) {
  auto info = resource.base->stat(resource.parentRel());
  return info.ok() && S_ISDIR(info->st_mode);
}

// ---- the If header and locks ----

struct IfCondition {
  bool negate = false;
  bool is_token = false;
  std::string value;  // a lock token without <>, or an entity tag with its quotes
};
// The conditions inside one list are joined by AND, the lists of a header by OR.
struct IfList {
  std::string tag;  // the decoded path of the resource the list is about; "" for the request's
  std::vector<IfCondition> conditions;
};

// The path of an address in a header: an absolute URI loses its scheme and authority; the rest
// is percent-decoded. nullopt when it cannot be read.
std::optional<std::string> headerPath(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme != std::string_view::npos) {
    size_t path = address.find('/', scheme + 3);
    address = path == std::string_view::npos ? std::string_view("/") : address.substr(path);
  }
  // Cut before decoding, so an encoded %3F or %23 in a name is not taken for a delimiter.
  if (size_t query = address.find_first_of("?#"); query != std::string_view::npos) {
    address = address.substr(0, query);
  }
  std::optional<std::string> decoded = percentDecode(address, false);
  // A NUL would end the path early in system calls, and a relative address has nothing here to be
  // resolved against.
  if (!decoded || decoded->find('\0') != std::string::npos || !decoded->starts_with('/')) {
    return std::nullopt;
  }
  return decoded;
}

// Parses the If header (RFC 4918, 10.4); nullopt when it is malformed.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view text) {
  std::vector<IfList> lists;
  std::string tag;
  size_t at = 0;
  auto skip_space = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      ++at;
    }
  };
  for (skip_space(); at < text.size(); skip_space()) {
    if (text[at] == '<') {
      size_t end = text.find('>', at);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      std::optional<std::string> path = headerPath(text.substr(at + 1, end - at - 1));
      if (!path) {
        return std::nullopt;
      }
      // A resource tag stays in force until the next one, so two lists after one tag are both
      // about that resource; lists before the first tag keep the empty tag and mean the request's
      // own.
      tag = *path;
      at = end + 1;
      continue;
    }
    if (text[at] != '(') {
      return std::nullopt;
    }
    ++at;
    IfList list{tag, {}};
    for (skip_space(); at < text.size() && text[at] != ')'; skip_space()) {
      IfCondition condition;
      if (text.substr(at, 3) == "Not") {
        condition.negate = true;
        at += 3;
        skip_space();
      }
      // Inside a list, angle brackets hold a lock token and square brackets an entity tag with its
      // own quotes; anything else, the end of the text included, is malformed.
      char open = at < text.size() ? text[at] : '\0';
      char close = open == '<' ? '>' : open == '[' ? ']' : '\0';
      if (close == '\0') {
        return std::nullopt;
      }
      size_t end = text.find(close, at);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      condition.is_token = open == '<';
      condition.value = std::string(text.substr(at + 1, end - at - 1));
      at = end + 1;
      list.conditions.push_back(std::move(condition));
    }
    // Reached at the closing parenthesis or at the end of the text; a list left open or without
    // conditions makes the whole header malformed.
    if (at >= text.size() || list.conditions.empty()) {
      return std::nullopt;
    }
    ++at;
    lists.push_back(std::move(list));
  }
  if (lists.empty()) {
    return std::nullopt;
  }
  return lists;
}

// What the If header's conditions are tested against.
struct ResourceState {
  std::string key;   // "" when the address leads nowhere
  std::string etag;  // "" when the entry does not exist
};

ResourceState stateOf(const DavResource& resource) {
  ResourceState state{resourceKey(resource), ""};
  if (std::optional<struct stat> info = statResource(resource)) {
    state.etag = entityTag(*info);
  }
  return state;
}

// Whether the live lock `token` covers `key`.
bool tokenCovers(const std::string& token, const std::string& key) {
  // A lock on folder a covers a itself at either depth, but a/b only with infinite depth. An empty
  // key, from an address that did not resolve, matches nothing.
  std::optional<DavLock> lock = davLocks().find(token);
  return lock && !key.empty() && keyWithin(key, lock->key) &&
         (lock->key == key || lock->infinite_depth);
}

// The request's If header, evaluated; the tokens it submits are collected on the way.
struct IfOutcome {
  bool passed = true;
  bool malformed = false;
  std::set<std::string> tokens;  // tokens of live locks the caller holds
};

// An absent header passes with no tokens. Otherwise the outcome passes when at least one list has
// all its conditions true; the loops go on after the verdict is known because tokens from later
// lists must be collected too.
IfOutcome evaluateIf(const Request& request, const DavResource& resource) {
  IfOutcome outcome;
  std::string_view header = request.header("If");
  if (header.empty()) {
    return outcome;
  }
  std::optional<std::vector<IfList>> lists = parseIfHeader(header);
  if (!lists) {
    outcome.passed = false;
    outcome.malformed = true;
    return outcome;
  }
  std::string user = caller(request);
  ResourceState own = stateOf(resource);
  // Each tagged address is resolved once per evaluation. One that does not resolve keeps an empty
  // state, against which a plain condition fails and a Not condition holds.
  std::map<std::string, ResourceState> tagged;
  bool any_true = false;
  for (const IfList& list : *lists) {
    const ResourceState* state = &own;
    if (!list.tag.empty()) {
      auto known = tagged.find(list.tag);
      if (known == tagged.end()) {
        auto other = resolveDavPath(user, list.tag, DavRight::read);
        known = tagged.emplace(list.tag, other.ok() ? stateOf(*other) : ResourceState{}).first;
      }
      state = &known->second;
    }
    bool all = true;
    for (const IfCondition& condition : list.conditions) {
      bool holds = false;
      if (condition.is_token) {
        holds = tokenCovers(condition.value, state->key);
        // Submitting a token is separate from its condition being true: the caller's own live lock
        // counts as submitted even when the list fails, but not under Not.
        if (std::optional<DavLock> lock = davLocks().find(condition.value);
            lock && lock->principal == user && !condition.negate) {
          outcome.tokens.insert(condition.value);
        }
      } else {
        holds = !state->etag.empty() && condition.value == state->etag;
      }
      all = all && (holds != condition.negate);
    }
    any_true = any_true || all;
  }
  outcome.passed = any_true;
  return outcome;
}

// The If header and the locks, for a request that changes `resource` (and with
// `with_descendants`, everything below it). Answers 412 or 423 itself and returns false.
bool mayChange(const Request& request, Response& response, const DavResource& resource,
               bool with_descendants, IfOutcome* evaluated = nullptr) {
  // The verdict on the header comes first; then each lock covering the entry must have its token
  // among the submitted ones. A lock held by another user therefore blocks the change, since
  // evaluateIf() does not collect its token. On success the outcome is handed back so that the
  // caller can use the tokens again.
  IfOutcome outcome = evaluateIf(request, resource);
  if (!outcome.passed) {
    if (outcome.malformed) {
      response.error(400, "Bad If header");
    } else {
      response.error(412, "Precondition Failed");
    }
    return false;
  }
  for (const DavLock& lock : davLocks().covering(resourceKey(resource), with_descendants)) {
    if (!outcome.tokens.contains(lock.token)) {
      sendCondition(response, 423, "lock-token-submitted");
      return false;
    }
  }
  if (evaluated != nullptr) {
    *evaluated = std::move(outcome);
  }
  return true;
}

// Whether the entry a new resource would be made in is locked without its token: a new member
// changes its collection.
bool mayAddTo(const Request& request, Response& response, const DavResource& resource) {
  return mayChange(request, response, resource, false);
}

// ---- properties ----

// One entry of a PROPFIND answer.
struct Entry {
  std::string href;  // encoded; a collection's ends with "/"
  std::string name;
  std::string key;  // the lock key; only filled while any lock exists
  bool collection = false;
  std::optional<struct stat> info;  // none for virtual folders
  std::string owner;
};

// The live properties, in the order allprop lists them; the quotas (RFC 4331) only when asked
// for by name.
enum class LiveProperty {
  creationdate,
  displayname,
  getcontentlength,
  getcontenttype,
  getetag,
  getlastmodified,
  resourcetype,
  supportedlock,
  lockdiscovery,
  quotaUsedBytes,
  quotaAvailableBytes,
};
// Indexed by the value of LiveProperty, so both must keep the same order: liveProperty() turns a
// found index 3 into getcontenttype.
constexpr std::array<std::string_view, 11> kLiveNames = {
    "creationdate",  "displayname",      "getcontentlength",     "getcontenttype",
    "getetag",       "getlastmodified",  "resourcetype",         "supportedlock",
    "lockdiscovery", "quota-used-bytes", "quota-available-bytes"};
// Indexes 0 to 8; the two quotas stay last so that loops up to this count leave them out.
constexpr size_t kAllpropCount = 9;

// A name in another namespace is not live even when its local part matches; it is a dead property,
// stored and given back without being interpreted.
std::optional<LiveProperty> liveProperty(const PropertyName& name) {
  if (name.first != kDavNamespace) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kLiveNames.size(); ++i) {
    if (kLiveNames[i] == name.second) {
      return static_cast<LiveProperty>(i);
    }
  }
  return std::nullopt;
}

bool isLiveName(const PropertyName& name) { return liveProperty(name).has_value(); }

// Files of one folder often share their times; each thread keeps the last text it made.
const std::string& httpDateOf(time_t when) {
  // thread_local rather than static because pool threads run describeMembers() at the same time.
  // The returned text changes with this thread's next call for another time, so it has to be used
  // at once.
  thread_local time_t last = -1;
  thread_local std::string text;
  if (when != last) {
    text = formatHttpDate(when);
    last = when;
  }
  return text;
}

const std::string& isoDateOf(time_t when) {
  thread_local time_t last = -1;
  thread_local std::string text;
  if (when != last) {
    text = isoDate(when);
    last = when;
  }
  return text;
}

// owner_xml goes in as it is, because handleDavLock() has already made it a finished element; the
// token and the root address are escaped here.
std::string activeLockXml(const DavLock& lock) {
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += lock.scope == LockScope::exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  out += lock.infinite_depth ? "infinity" : "0";
  out += "</D:depth>";
  out += lock.owner_xml;
  out += "<D:timeout>Second-" + std::to_string(lock.timeout.count()) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + xmlEscape(lock.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + xmlEscape(encodeHref(lock.root_href)) + "</D:href></D:lockroot>";
  out += "</D:activelock>";
  return out;
}

constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry>";

// Digits come out lowest first and are copied backwards, as in entityTag(); 24 places hold the 20
// digits of the largest 64-bit value.
void appendNumber(std::string& out, uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) {
    out += digits[--n];
  }
}

// Appends the live property of the entry; false (nothing appended) when the entry has none
// of that kind. Quotas are given only when asked for by name: they may need a count.
bool appendLiveProperty(std::string& out, const Entry& entry, LiveProperty property,
                        bool explicitly_asked) {
  using enum LiveProperty;
  const std::optional<struct stat>& info = entry.info;
  bool collection = entry.collection;
  // Decided before anything is appended, so a false return leaves out untouched and the caller can
  // try the stored properties or report 404. Without info, as for a virtual folder, only the type
  // and the name are known; length, tag and media type belong to files, quotas to folders.
  bool known = false;
  switch (property) {
    case resourcetype:
    case displayname:
      known = true;
      break;
    case supportedlock:
    case lockdiscovery:
    case getlastmodified:
    case creationdate:
      known = info.has_value();
      break;
    case getcontentlength:
    case getetag:
    case getcontenttype:
      known = info && !collection;
      break;
    case quotaUsedBytes:
    case quotaAvailableBytes:
      known = info && collection && explicitly_asked;
      break;
  }
  if (!known) {
    return false;
  }
  std::string_view name = kLiveNames[static_cast<size_t>(property)];
  out += "<D:";
  out += name;
  out += '>';
  switch (property) {
    case resourcetype:
      if (collection) {
        out += "<D:collection/>";
      }
      break;
    case displayname:
      appendXmlEscaped(out, entry.name);
      break;
    case supportedlock:
      out += kSupportedLock;
      break;
    case lockdiscovery:
      // The key is empty when the listing saw no locks; the element then stays empty without
      // asking the lock table for each member.
      if (!entry.key.empty()) {
        for (const DavLock& lock : davLocks().covering(entry.key, false)) {
          out += activeLockXml(lock);
        }
      }
      break;
    case getlastmodified:
      out += httpDateOf(info->st_mtim.tv_sec);
      break;
    case creationdate:
      // struct stat has no creation time here, so the earlier of status change and modification
      // stands in: with a change at 200 and a modification at 100 the answer is 100.
      out += isoDateOf(std::min(info->st_ctim.tv_sec, info->st_mtim.tv_sec));
      break;
    case getcontentlength:
      appendNumber(out, static_cast<uint64_t>(info->st_size));
      break;
    case getetag:
      appendXmlEscaped(out, entityTag(*info));
      break;
    case getcontenttype: {
      std::string type = mimeTypeByExtension(fileExtension(entry.name));
      appendXmlEscaped(out, type.empty() ? std::string_view("application/octet-stream") : type);
      break;
    }
    case quotaUsedBytes:
    case quotaAvailableBytes: {
      int64_t used = usageCache().Get(entry.owner);
      // The room left is held at 0 or above, so an owner with 12 GB on a 10 GB quota reads 0, not
      // a negative number.
      out += std::to_string(property == quotaUsedBytes
                                ? used
                                : std::max<int64_t>(effectiveQuotaBytes(entry.owner) - used, 0));
      break;
    }
  }
  out += "</D:";
  out += name;
  out += '>';
  return true;
}

// The DAV: namespace uses the prefix D bound by the answer's root, an empty namespace uses no
// prefix, and another one is declared on the element itself as z0, so elements of different
// namespaces can stand side by side.
std::string emptyElement(const PropertyName& name) {
  if (name.first == kDavNamespace) {
    return "<D:" + name.second + "/>";
  }
  if (name.first.empty()) {
    return "<" + name.second + "/>";
  }
  return "<z0:" + name.second + " xmlns:z0=\"" + xmlEscape(name.first) + "\"/>";
}

enum class PropfindMode { allprop, propname, prop };

struct PropfindQuery {
  PropfindMode mode = PropfindMode::allprop;
  std::vector<PropertyName> names;                // prop; for allprop the <include>d ones
  std::vector<std::optional<LiveProperty>> live;  // for each of names
  // allprop and propname report stored properties too, so they need them loaded; a prop query does
  // only when it names something that is not live.
  [[nodiscard]] bool needsDead() const {
    return mode != PropfindMode::prop ||
           std::any_of(names.begin(), names.end(),
                       [](const PropertyName& name) { return !isLiveName(name); });
  }
};

// A blank body returns early with the default, allprop. When several of the three forms appear,
// propname wins over prop and prop over allprop. live is filled in step with names, so both have
// the same length and the code run per entry need not look names up again.
Result<PropfindQuery> parsePropfind(const std::string& body) {
  PropfindQuery query;
  if (trimBlanks(body).empty()) {
    return query;
  }
  ASSIGN_OR_RETURN(XmlElement root, parseXml(body));
  if (!root.is(kDavNamespace, "propfind")) {
    return Error("not a propfind");
  }
  auto names_of = [](const XmlElement& prop) {
    std::vector<PropertyName> names;
    for (const XmlElement& child : prop.children) {
      names.emplace_back(child.ns, child.name);
    }
    return names;
  };
  if (root.child(kDavNamespace, "propname") != nullptr) {
    query.mode = PropfindMode::propname;
  } else if (const XmlElement* prop = root.child(kDavNamespace, "prop")) {
    query.mode = PropfindMode::prop;
    query.names = names_of(*prop);
  } else if (root.child(kDavNamespace, "allprop") != nullptr) {
    if (const XmlElement* include = root.child(kDavNamespace, "include")) {
      query.names = names_of(*include);
    }
  } else {
    return Error("empty propfind");
  }
  for (const PropertyName& name : query.names) {
    query.live.push_back(liveProperty(name));
  }
  return query;
}

// Closes the prop element that the caller opened, so it must follow the property text directly.
// The line for 200 is spelled out because each entry of a listing needs it.
void appendStatus(std::string& out, int status) {
  out += "</D:prop><D:status>";
  out += status == 200 ? std::string("HTTP/1.1 200 OK") : statusLine(status);
  out += "</D:status></D:propstat>";
}

void appendPropstat(std::string& out, std::string_view props, int status) {
  out += "<D:propstat><D:prop>";
  out += props;
  appendStatus(out, status);
}

// Writes found properties straight into an open 200 group and collects missing names aside, since
// they need a second group with 404 once the first is closed. In prop mode a name is tried as a
// live property, then among the stored ones, then reported missing; in the other modes absent
// properties are simply left out.
void appendResponse(std::string& out, const Entry& entry, const PropfindQuery& query,
                    const PropertyMap& dead) {
  out += "<D:response><D:href>";
  appendXmlEscaped(out, entry.href);
  out += "</D:href><D:propstat><D:prop>";
  std::string missing;
  if (query.mode == PropfindMode::propname) {
    // appendLiveProperty() runs on a scratch string only to learn whether the entry has the
    // property; the value is thrown away.
    std::string probe;
    for (size_t i = 0; i < kAllpropCount; ++i) {
      probe.clear();
      if (appendLiveProperty(probe, entry, static_cast<LiveProperty>(i), false)) {
        out += "<D:";
        out += kLiveNames[i];
        out += "/>";
      }
    }
    for (const auto& [name, value] : dead) {
      out += emptyElement(name);
    }
  } else if (query.mode == PropfindMode::allprop) {
    for (size_t i = 0; i < kAllpropCount; ++i) {
      appendLiveProperty(out, entry, static_cast<LiveProperty>(i), false);
    }
    for (const auto& [name, value] : dead) {
      out += value;
    }
  } else {
    for (size_t i = 0; i < query.names.size(); ++i) {
      if (query.live[i] && appendLiveProperty(out, entry, *query.live[i], true)) {
        continue;
      }
      if (auto stored = dead.find(query.names[i]); stored != dead.end()) {
        out += stored->second;
      } else {
        missing += emptyElement(query.names[i]);
      }
    }
  }
  appendStatus(out, 200);
  if (!missing.empty()) {
    appendPropstat(out, missing, 404);
  }
  out += "</D:response>";
}

// A virtual folder counts as a collection without any stat. The name is the last part of the
// address, "c" for "/a/b/c", while the root of the service has an empty one.
Entry entryOf(const DavResource& resource, std::optional<struct stat> info) {
  Entry entry;
  entry.collection = !resource.isStorage() || (info && S_ISDIR(info->st_mode));
  entry.href = encodeHref(resource.href) + (entry.collection ? "/" : "");
  if (resource.href == kDavPrefix) {
    entry.name = "";
  } else {
    entry.name = resource.href.substr(resource.href.rfind('/') + 1);
  }
  entry.key = resourceKey(resource);
  entry.info = info;
  entry.owner = resource.owner;
  return entry;
}

// A 207 answer written in pieces as it is made, so a folder of many entries is neither held
// whole in memory nor sent only at the end.
class MultistatusStream {
 public:
  explicit MultistatusStream(Response& response) : response_(response) {
    out.reserve(kPiece + 4096);
    out += kXmlHead;
    out += "<D:multistatus xmlns:D=\"DAV:\">";
  }
  // Hands over what has been made once it is large; false when the client has gone.
  bool flushIfLarge() {
    if (out.size() < kPiece) {
      return true;
    }
    // Status and headers go out with the first piece, so from then on an error can no longer
    // change them; handleDavPropfind() tests committed() for this reason.
    if (!response_.committed()) {
      response_.setStatus(207);
      response_.setHeader("Content-Type", "application/xml; charset=utf-8");
    }
    bool written = response_.write(out).ok();
    // Cleared even when the write failed, so output for a client that has gone does not pile up.
    out.clear();
    return written;
  }
  void finish() {
    out += "</D:multistatus>";
    // A small answer that was never flushed goes out in one send, with its status set there.
    if (!response_.committed()) {
      return sendXml(response_, 207, std::move(out));
    }
    (void)response_.write(out);
  }

  std::string out;

 private:
  static constexpr size_t kPiece = size_t{256} << 10;
  Response& response_;
};

void handleDavOptions(Request& /*request*/, Response& response) {
  response.setHeader("DAV", "1, 2");
  response.setHeader("Allow", std::string(kAllowed));
  response.setHeader("MS-Author-Via", "DAV");
  response.send("");
}

// Everything the members of one listed folder share, read-only while batches of them are
// described on several threads.
struct MemberListing {
  const DavResource& resource;
  const PropfindQuery& query;
  const std::map<std::string, PropertyMap>& dead;
  // Borrowed from appendMembers(), which keeps the folder open until each batch is done.
  int folder_fd;
  // Taken once before the batches start; when false, members get no lock key and the lock table is
  // not asked about them.
  bool any_locks;
  std::string child_prefix;  // beneath the base
  std::string key_prefix;    // from the owner's root
  std::string href_prefix;   // encoded
};

// Appends the responses of `names` (a slice of the folder's names) to `out`.
void describeMembers(const MemberListing& listing, std::span<const std::string> names,
                     std::string& out) {
  // One Entry is reused for the whole slice to spare allocations, so each field that differs
  // between members must be set again in every round.
  const PropertyMap no_properties;
  Entry entry;
  entry.owner = listing.resource.owner;
  for (const std::string& name : names) {
    struct stat info {};
    // A name that vanished after the folder was read is left out instead of failing the listing.
    if (::fstatat(listing.folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      // Followed only while it stays beneath the base, like every read.
      auto followed = listing.resource.base->stat(listing.child_prefix + name);
      if (!followed.ok()) {
        continue;
      }
      info = *followed;
    }
    entry.collection = S_ISDIR(info.st_mode);
    entry.name = name;
    entry.href = listing.href_prefix;
    entry.href += encodeHref(name);
    if (entry.collection) {
      entry.href += '/';
    }
    entry.key = listing.any_locks ? lockKey(listing.resource.owner, listing.key_prefix + name)
                                  : std::string();
    entry.info = info;
    auto stored = listing.dead.find(name);
    appendResponse(out, entry, listing.query,
                   stored == listing.dead.end() ? no_properties : stored->second);
  }
}

// The members of a storage folder, appended to `stream`. Asking for each entry's details and
// writing its response dominate large folders, so batches of names are described on the
// background pool while this thread describes the first and then writes them all in order.
// Errors come before the first member only, except a client that went away.
Status appendMembers(MultistatusStream& stream, const DavResource& resource,
                     const PropfindQuery& query, bool dead_wanted) {
  // True at the top of the user's own storage, where the shared folder appears as a virtual
  // member.
  bool own_root = resource.owner_rel.empty() && resource.href == kDavPrefix;
  std::map<std::string, PropertyMap> dead;
  if (dead_wanted) {
    ASSIGN_OR_RETURN(dead, childProperties(resource.owner, resource.owner_rel));
  }
  ASSIGN_OR_RETURN(Fd folder, resource.base->open(resource.rel, O_RDONLY | O_DIRECTORY));
  ASSIGN_OR_RETURN(std::vector<std::string> all_names,
                   readFolderNamesAt(folder.get(), resource.base->nameOf(resource.rel)));
  std::vector<std::string> names;
  names.reserve(all_names.size());
  for (std::string& name : all_names) {
    // Temporary names of replacement files and names that fail validation are hidden. At the top,
    // a real entry with the shared folder's name gives way to the virtual one, so that the name is
    // listed once.
    if (!isReplacementTempName(name) && validateFilename(name) &&
        !(own_root && name == kSharedFolderName)) {
      names.push_back(std::move(name));
    }
  }
  if (own_root) {
    Entry shared;
    shared.collection = true;
    shared.name = std::string(kSharedFolderName);
    shared.href = encodeHref(childHref(resource.href, kSharedFolderName)) + "/";
    appendResponse(stream.out, shared, query, {});
  }
  MemberListing listing{resource,
                        query,
                        dead,
                        folder.get(),
                        !davLocks().empty(),
                        resource.rel.empty() ? "" : resource.rel + "/",
                        resource.owner_rel.empty() ? "" : resource.owner_rel + "/",
                        encodeHref(resource.href) + "/"};
  constexpr size_t kBatch = 1024;
  // Rounded up: 2500 names make 3 batches of 1024, 1024 and 452, and an empty folder makes none.
  size_t batches = (names.size() + kBatch - 1) / kBatch;
  std::span<const std::string> all(names);
  auto slice = [&](size_t i) {
    return all.subspan(i * kBatch, std::min(kBatch, all.size() - i * kBatch));
  };
  // A batch is described by whoever claims it first: a pool thread, or this one when it gets
  // there before any did, so the listing finishes even when every pool thread is busy (with
  // listings like this one, waiting). The state outlives this frame for tasks that start late
  // and find their batch taken; a task that claims one is waited for.
  enum class Batch : char { free, claimed, done };
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<Batch> states;
    std::vector<std::string> outputs;
  };
  auto shared = std::make_shared<Shared>();
  shared->states.assign(batches, Batch::free);
  shared->outputs.resize(batches);
  auto claim = [](Shared& state, size_t i) {
    std::lock_guard lock(state.mutex);
    if (state.states[i] != Batch::free) {
      return false;
    }
    state.states[i] = Batch::claimed;
    return true;
  };
  // Starts at 1 because this thread describes batch 0 straight into the stream.
  for (size_t i = 1; i < batches; ++i) {
    // listing and slice are captured by reference and live in this frame. They are touched only
    // after a successful claim, and the loop below claims or waits for each batch before the
    // function returns. shared is captured by value for tasks that start after that.
    backgroundPool().submit([shared, claim, &listing, &slice, i] {
      if (!claim(*shared, i)) {
        return;
      }
      std::string out;
      describeMembers(listing, slice(i), out);
      std::lock_guard lock(shared->mutex);
      shared->outputs[i] = std::move(out);
      shared->states[i] = Batch::done;
      shared->finished.notify_all();
    });
  }
  if (batches > 0) {
    describeMembers(listing, slice(0), stream.out);
  }
  bool alive = stream.flushIfLarge();
  // Goes through the batches by index, so the answer keeps the order of the names. After the
  // client has gone, the loop still claims or waits for each batch but describes nothing more,
  // because running tasks use this frame.
  for (size_t i = 1; i < batches; ++i) {
    std::string out;
    if (claim(*shared, i)) {
      if (alive) {
        describeMembers(listing, slice(i), out);
      }
    } else {
      std::unique_lock lock(shared->mutex);
      // The state is tested before sleeping, so a batch finished earlier does not leave this
      // thread waiting for a notification that has passed.
      shared->finished.wait(lock, [&] { return shared->states[i] == Batch::done; });
      out = std::move(shared->outputs[i]);
    }
    if (alive) {
      stream.out += out;
      alive = stream.flushIfLarge();
    }
  }
  return alive ? okStatus() : Status(errRequestCancelled);
}

void handleDavPropfind(Request& request, Response& response) {
  std::string depth(trimBlanks(request.header("Depth")));
  // A missing Depth means infinity in the protocol, so it is refused here together with an
  // explicit one; only 0 and 1 are answered.
  if (depth != "0" && depth != "1") {
    return sendCondition(response, 403, "propfind-finite-depth");
  }
  auto body = request.readBody(kXmlBodyCap);
  if (!body.ok()) {
    return response.error(413, "Request Entity Too Large");
  }
  auto query = parsePropfind(*body);
  if (!query.ok()) {
    return response.error(400, "Bad XML");
  }
  auto resolved = resolveDavPath(caller(request), request.path(), DavRight::read);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  std::optional<struct stat> info = statResource(resource);
  if (resource.isStorage() && !info) {
    return response.error(404, "Not found");
  }
  bool dead_wanted = query->needsDead() && resource.isStorage();
  Entry self = entryOf(resource, info);
  PropertyMap own_dead;
  if (dead_wanted) {
    auto loaded = entryProperties(resource.owner, resource.owner_rel);
    if (!loaded.ok()) {
      return response.error(500, loaded.error().message());
    }
    own_dead = std::move(loaded).value();
  }
  // The addressed entry comes first at either depth; with depth 1 a folder's members follow.
  MultistatusStream stream(response);
  appendResponse(stream.out, self, *query, own_dead);
  if (depth == "1" && self.collection) {
    if (!resource.isStorage()) {
      for (const std::string& child : resource.children) {
        Entry entry;
        entry.collection = true;
        entry.name = child;
        entry.href = encodeHref(childHref(resource.href, child)) + "/";
        appendResponse(stream.out, entry, *query, {});
      }
    } else if (Status listed = appendMembers(stream, resource, *query, dead_wanted); !listed.ok()) {
      // An error can still become a 500 as long as no piece has gone out.
      if (!response.committed()) {
        return response.error(500, listed.error().message());
      }
      return;  // the client has gone, or the answer is cut short: nothing more can be said
    }
  }
  stream.finish();
}

// Collects the changes in document order and hands them over in one call, or not at all: a single
// live property in the request keeps the others from being stored. The 207 answer then gives a
// status for each name.
void handleDavProppatch(Request& request, Response& response) {
  auto body = request.readBody(kXmlBodyCap);
  if (!body.ok()) {
    return response.error(413, "Request Entity Too Large");
  }
  auto document = parseXml(*body);
  if (!document.ok() || !document->is(kDavNamespace, "propertyupdate")) {
    return response.error(400, "Bad XML");
  }
  auto resolved = resolveDavPath(caller(request), request.path(), DavRight::write);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  if (!statResource(resource)) {
    return response.error(404, "Not found");
  }
  if (!mayChange(request, response, resource, false)) {
    return;
  }
  std::vector<PropertyChange> changes;
  std::vector<PropertyName> protected_names;
  for (const XmlElement& action : document->children) {
    bool remove = action.is(kDavNamespace, "remove");
    if (!remove && !action.is(kDavNamespace, "set")) {
      continue;
    }
    const XmlElement* prop = action.child(kDavNamespace, "prop");
    if (prop == nullptr) {
      return response.error(400, "Bad XML");
    }
    for (const XmlElement& property : prop->children) {
      PropertyName name{property.ns, property.name};
      if (isLiveName(name)) {
        protected_names.push_back(name);
      }
      changes.push_back({name, remove, remove ? std::string() : serializeXml(property)});
    }
  }
  int status = 200;
  // With one protected name nothing is stored: that name is answered 403 and the others 424,
  // failed because of it. Setting getetag and color gives 403 for getetag and 424 for color.
  if (!protected_names.empty()) {
    status = 424;
  } else if (Status changed = changeProperties(resource.owner, resource.owner_rel, changes);
             !changed.ok()) {
    return response.error(500, changed.error().message());
  }
  std::string out(kXmlHead);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  out += xmlEscape(entryOf(resource, statResource(resource)).href);
  out += "</D:href>";
  std::set<PropertyName> seen;
  for (const PropertyChange& change : changes) {
    if (!seen.insert(change.name).second) {
      continue;
    }
    bool is_protected = std::find(protected_names.begin(), protected_names.end(), change.name) !=
                        protected_names.end();
    appendPropstat(out, emptyElement(change.name), is_protected ? 403 : status);
  }
  out += "</D:response></D:multistatus>";
  sendXml(response, 207, std::move(out));
}

void handleDavGet(Request& request, Response& response) {
  // The right asked for is download, not read, so a user who may list a folder can still be
  // refused its contents.
  auto resolved = resolveDavPath(caller(request), request.path(), DavRight::download);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  if (!resource.isStorage()) {
    response.setHeader("Allow", std::string(kAllowed));
    return response.error(405, "Method not allowed");
  }
  // A pipe must not block the open.
  auto opened = resource.base->open(resource.rel, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  // fstat() on the open descriptor, not a second lookup by path, so type, size and tag belong to
  // the very file that is served.
  if (!opened.ok() || ::fstat(opened->get(), &info) != 0) {
    return response.error(404, "Not found");
  }
  if (S_ISDIR(info.st_mode)) {
    response.setHeader("Allow", std::string(kAllowed));
    return response.error(405, "Method not allowed");
  }
  if (!S_ISREG(info.st_mode)) {
    return response.error(404, "Not found");
  }
  serveContent(request, response,
               ContentSource::openFile(resource.base->pathOf(resource.rel), opened->get(),
                                       static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec,
                                       entityTag(info)));
}

// The If-Match and If-None-Match of a write, against the entry as it is; false when one fails.
bool writePreconditionsHold(const Request& request, const std::optional<struct stat>& info) {
  // The tag is empty for a missing entry, so "*" means "exists": If-Match with "*" fails on a
  // missing file, and If-None-Match with "*" fails on a present one, which lets a client create
  // without overwriting.
  std::string etag = info ? entityTag(*info) : std::string();
  auto listed = [&etag](std::string_view header) {
    for (size_t start = 0; start < header.size();) {
      size_t comma = header.find(',', start);
      std::string_view item = trimBlanks(header.substr(start, comma - start));
      if (item == "*" ? !etag.empty() : item == etag) {
        return true;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      start = comma + 1;
    }
    return false;
  };
  std::string_view match = request.header("If-Match");
  if (!match.empty() && !listed(match)) {
    return false;
  }
  std::string_view none_match = request.header("If-None-Match");
  return none_match.empty() || !listed(none_match);
}

// The folder part of an owner path, for the audit entries ("" at the top).
std::string folderOfPath(const std::string& path) {
  // "a/b/c.txt" gives "a/b", and "c.txt" gives the empty string.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Streams the body into a replacement file and commits it at the end, so an upload that breaks off
// leaves the old file as it was. Type, parent folder, preconditions, locks and quota are looked at
// before the body is read, so a doomed upload is refused early.
void handleDavPut(Request& request, Response& response) {
  auto resolved = resolveDavPath(caller(request), request.path(), DavRight::write);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  if (!resource.isStorage() || resource.rel.empty()) {
    response.setHeader("Allow", std::string(kAllowed));
    return response.error(405, "Method not allowed");
  }
  // A part stored as if it were the whole would cut the file down to that part.
  if (!request.header("Content-Range").empty()) {
    return response.error(400, "Partial PUT is not supported");
  }
  const RootDir& base = *resource.base;
  auto existing = base.lstat(resource.rel);
  if (existing.ok() && S_ISDIR(existing->st_mode)) {
    response.setHeader("Allow", std::string(kAllowed));
    return response.error(405, "Method not allowed");
  }
  if (!parentExists(resource)) {
    return response.error(409, "Conflict");
  }
  if (!writePreconditionsHold(request, statResource(resource))) {
    return response.error(412, "Precondition Failed");
  }
  if (!mayChange(request, response, resource, false)) {
    return;
  }
  const std::string& owner = resource.owner;
  int64_t replaced = existing.ok() ? existing->st_size : 0;
  WriteBudget budget(owner, WriteRules{.figure = QuotaFigure::effective});
  std::optional<WriteRoom> room = budget.room({base, resource.rel}, replaced);
  // The bytes of the old file count as room, because the new one takes their place: with room for
  // 30 and an old file of 50, the new one may have 80. Negative room counts as 0, so a file can
  // still be replaced by one no larger. No room value means no limit.
  int64_t limit =
      room ? replaced + std::max<int64_t>(room->bytes, 0) : std::numeric_limits<int64_t>::max();
  // Part of the body may be unread, and the rest would be taken for the next request, so the
  // connection is closed.
  auto refuse_over = [&] {
    WriteRefusal refusal = writeRefusal(room ? room->limit : WriteLimit::userQuota);
    response.setCloseConnection();
    response.error(refusal.status, refusal.message);
  };
  // A declared length above the limit is refused before reading; without one, or with a wrong one,
  // the count kept in the loop decides.
  std::string_view declared = request.header("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    long long length = std::strtoll(std::string(declared).c_str(), &end, 10);
    if (length > limit) {
      return refuse_over();
    }
  }
  auto parent = base.openParent(resource.rel);
  if (!parent.ok()) {
    return response.error(409, "Conflict");
  }
  auto file =
      ReplacementFile::create(std::move(parent).value(), base.nameOf(resource.rel), "upload");
  if (!file.ok()) {
    return response.error(500, file.error().message());
  }
  std::vector<char> chunk(kChunkBytes);
  int64_t total = 0;
  for (;;) {
    size_t filled = 0;
    bool ended = false;
    // Reads until the chunk is three quarters full, 786432 of 1048576 bytes, or the body ends, so
    // small network reads do not each become a write. More than a quarter of the buffer is free at
    // each read, so the size asked for is never zero.
    while (filled < kChunkBytes * 3 / 4) {
      auto got = request.readSome(chunk.data() + filled, kChunkBytes - filled);
      if (!got.ok()) {
        response.setCloseConnection();
        return response.error(400, got.error().message());
      }
      if (*got == 0) {
        ended = true;
        break;
      }
      filled += *got;
    }
    if (total + static_cast<int64_t>(filled) > limit) {
      return refuse_over();
    }
    if (filled > 0) {
      if (Status written = file->write(std::string_view(chunk.data(), filled)); !written.ok()) {
        if (written.error().is(errDiskFull)) {
          return response.error(507, "Not enough disk space");
        }
        return response.error(500, written.error().message());
      }
    }
    total += static_cast<int64_t>(filled);
    if (ended) {
      break;
    }
  }
  Durability durability = appConfig().SyncWrites ? Durability::synced : Durability::cached;
  if (Status committed = file->commit(durability); !committed.ok()) {
    if (committed.error().is(errDiskFull)) {
      return response.error(507, "Not enough disk space");
    }
    return response.error(500, committed.error().message());
  }
  // Going from 50 bytes to 80 adds 30; a smaller file gives a negative change.
  usageCache().Adjust(owner, total - replaced);
  logAction(caller(request), "UPLOAD", "Uploaded 1 files to " + folderOfPath(resource.owner_rel));
  // Asked again after the commit, so the ETag is that of the new file and the client can use it in
  // its next If-Match.
  if (std::optional<struct stat> now = statResource(resource)) {
    response.setHeader("ETag", entityTag(*now));
  }
  response.setStatus(existing.ok() ? 204 : 201);
  response.send("");
}

void handleDavDelete(Request& request, Response& response) {
  auto resolved = resolveDavPath(caller(request), request.path(), DavRight::write);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  if (!resource.isStorage() || resource.rel.empty()) {
    return response.error(403, "Forbidden");
  }
  const RootDir& base = *resource.base;
  // lstat() so that a link counts as itself: its own size is subtracted, and a broken link can
  // still be deleted.
  auto info = base.lstat(resource.rel);
  if (!info.ok()) {
    return response.error(404, "Not found");
  }
  // Asked with descendants, so a lock anywhere inside the folder stops the whole removal unless
  // its token is submitted.
  if (!mayChange(request, response, resource, true)) {
    return;
  }
  // Links are removed, never followed; mount points below are left (the removal fails).
  if (Status removed = base.removeTree(resource.rel); !removed.ok()) {
    return response.error(500, removed.error().message());
  }
  (void)removeProperties(resource.owner, resource.owner_rel);
  // Locks go only after the files have gone, as a failed removal returns above. Left in place,
  // they would cover whatever is made at this address next.
  davLocks().removeTree(resourceKey(resource));
  // The size of a single file is known and can be subtracted; a folder's total is not, so the
  // owner's figure is invalidated instead.
  if (!S_ISDIR(info->st_mode)) {
    usageCache().Adjust(resource.owner, -info->st_size);
  } else {
    usageCache().Invalidate(resource.owner);
  }
  logAction(caller(request), "DELETE",
            "Deleted: " + folderOfPath(resource.owner_rel) + "/" + resource.name());
  response.setStatus(204);
  response.send("");
}

void handleDavMkcol(Request& request, Response& response) {
  auto body = request.readBody(kXmlBodyCap);
  // The protocol lets MKCOL carry a body, but none is understood here, so a body of any kind is
  // answered 415, as is one that cannot be read within the cap.
  if (!body.ok() || !body->empty()) {
    return response.error(415, "Unsupported Media Type");
  }
  auto resolved = resolveDavPath(caller(request), request.path(), DavRight::write);
  if (!resolved.ok()) {
    // When the write right is missing, the path is resolved once more for reading: if that finds a
    // virtual folder, the answer is 405 because it already exists, not 403.
    auto readable = resolved.error().is(errDavRightMissing)
                        ? resolveDavPath(caller(request), request.path(), DavRight::read)
                        : Result<DavResource>(resolved.error());
    if (readable.ok() && !readable->isStorage()) {
      response.setHeader("Allow", std::string(kAllowed));
      return response.error(405, "Method not allowed");  // the virtual folders exist
    }
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  if (resource.rel.empty() || resource.base->existsNoFollow(resource.rel)) {
    response.setHeader("Allow", std::string(kAllowed));
    return response.error(405, "Method not allowed");
  }
  if (!parentExists(resource)) {
    return response.error(409, "Conflict");
  }
  if (!mayAddTo(request, response, resource)) {
    return;
  }
  if (Status made = resource.base->makeFolders(resource.rel); !made.ok()) {
    return response.error(500, made.error().message());
  }
  logAction(caller(request), "MKDIR", "Created folder: " + resource.name());
  response.setStatus(201);
  response.send("");
}

// COPY and MOVE: the Destination within the same allowed base as the source.
void copyOrMove(Request& request, Response& response, bool move) {
  std::string user = caller(request);
  std::optional<std::string> destination_path = headerPath(request.header("Destination"));
  if (!destination_path) {
    return response.error(400, "Bad Destination");
  }
  // The added slash keeps a longer name that merely begins with the prefix from matching. An
  // address outside the service is answered 502, the protocol's code for a destination on another
  // server.
  if (!destination_path->starts_with(std::string(kDavPrefix) + "/") &&
      *destination_path != kDavPrefix) {
    return response.error(502, "Bad Gateway");
  }
  // MOVE takes the source away, so it needs the write right there; COPY only reads it.
  auto source = resolveDavPath(user, request.path(), move ? DavRight::write : DavRight::read);
  if (!source.ok()) {
    return refuse(response, source.error());
  }
  auto target = resolveDavPath(user, *destination_path, DavRight::write);
  if (!target.ok()) {
    return refuse(response, target.error());
  }
  DavResource& from = *source;
  DavResource& to = *target;
  if (!from.isStorage() || from.rel.empty() || to.rel.empty()) {
    return response.error(403, "Forbidden");
  }
  // The paste helpers work inside one base; between two shares, or a share and the own
  // storage, the client copies through GET and PUT.
  if (from.target.allowed_base != to.target.allowed_base) {
    return response.error(502, "Bad Gateway");
  }
  const RootDir& base = *from.base;
  auto info = base.lstat(from.rel);
  if (!info.ok()) {
    return response.error(404, "Not found");
  }
  if (from.rel == to.rel) {
    return response.error(403, "Forbidden");
  }
  bool is_dir = S_ISDIR(info->st_mode);
  // The slashes keep siblings apart: taking folder a to a/b is refused, taking it to ab is not,
  // although "ab" begins with "a".
  if (is_dir && (to.rel + "/").starts_with(from.rel + "/")) {
    return response.error(409, "Conflict");
  }
  if (move && from.rel.starts_with(to.rel + "/")) {
    return response.error(409, "Conflict");
  }
  std::string depth(trimBlanks(request.header("Depth")));
  bool shallow = depth == "0";
  if (!depth.empty() && depth != "0" && depth != "infinity") {
    return response.error(400, "Bad Depth");
  }
  // Depth 0 on a folder would move it without its members, which the protocol does not allow.
  if (move && shallow && is_dir) {
    return response.error(400, "Bad Depth");
  }
  // Only F turns overwriting off; an absent header means that the destination may be replaced.
  bool overwrite = !equalsIgnoringAsciiCase(trimBlanks(request.header("Overwrite")), "F");
  bool existed = base.existsNoFollow(to.rel);
  if (existed && !overwrite) {
    return response.error(412, "Precondition Failed");
  }
  if (!parentExists(to)) {
    return response.error(409, "Conflict");
  }
  IfOutcome submitted;
  // A move changes the source and everything below it, so the source's locks are checked as for
  // DELETE; a copy leaves the source alone.
  if (move && !mayChange(request, response, from, true, &submitted)) {
    return;
  }
  // The If header is about the request's resource; the destination's locks need their tokens
  // all the same.
  IfOutcome for_destination = evaluateIf(request, to);
  // Asked with descendants because overwriting removes everything below the destination, so a lock
  // on a member there needs its token too.
  for (const DavLock& lock : davLocks().covering(resourceKey(to), true)) {
    if (!for_destination.tokens.contains(lock.token) && !submitted.tokens.contains(lock.token)) {
      return sendCondition(response, 423, "lock-token-submitted");
    }
  }
  const std::string& owner = from.owner;
  if (!move) {
    // A folder copied with depth 0 has no content to count. The size of a file about to be
    // replaced is passed along, while a folder in that place counts as 0. A move within one base
    // adds no bytes and skips the budget.
    int64_t size = shallow && is_dir ? 0 : pathSize(base, from.rel, *info);
    auto present = base.lstat(to.rel);
    int64_t replaced = present.ok() && !S_ISDIR(present->st_mode) ? present->st_size : 0;
    WriteBudget budget(owner, kCopyRules);
    if (auto broken = budget.check({base, to.rel}, size, replaced)) {
      WriteRefusal refusal = writeRefusal(*broken);
      return response.error(refusal.status, refusal.message);
    }
  }
  // The old destination is cleared with its properties and locks, so that nothing of it mixes with
  // the new entry. From here on it is gone, which is why checks that can refuse the request belong
  // above this point.
  if (existed) {
    if (Status removed = base.removeTree(to.rel); !removed.ok()) {
      return response.error(500, removed.error().message());
    }
    (void)removeProperties(to.owner, to.owner_rel);
    davLocks().removeTree(resourceKey(to));
  }
  if (move) {
    auto moved = movePath(base, from.rel, to.rel);
    if (!moved.ok()) {
      return response.error(500, "Move error: " + moved.error().message());
    }
    (void)moveProperties(owner, from.owner_rel, to.owner_rel);
    // Properties follow the entry, its locks do not: in the protocol a lock is not moved along, so
    // those at the source are dropped.
    davLocks().removeTree(resourceKey(from));
    usageCache().Invalidate(owner);
  } else {
    Result<int64_t> copied = int64_t{0};
    if (is_dir) {
      copied = shallow ? Result<int64_t>(int64_t{0}) : copyDirectory(base, from.rel, to.rel);
      if (copied.ok() && shallow) {
        Status made = base.makeFolders(to.rel);
        if (!made.ok()) {
          copied = std::move(made).error();
        }
      }
    } else if (S_ISREG(info->st_mode)) {
      copied = copyFile(base, from.rel, to.rel);
    } else {
      return response.error(403, "Forbidden");
    }
    if (!copied.ok()) {
      if (copied.error().is(errDiskFull)) {
        return response.error(507, "Not enough disk space");
      }
      return response.error(500, "Copy error: " + copied.error().message());
    }
    if (shallow && is_dir) {
      // The folder alone: its own properties, none of its members'.
      if (auto own = entryProperties(owner, from.owner_rel); own.ok()) {
        std::vector<PropertyChange> changes;
        for (auto& [name, value] : *own) {
          changes.push_back({name, false, value});
        }
        (void)changeProperties(owner, to.owner_rel, changes);
      }
    } else {
      (void)copyProperties(owner, from.owner_rel, to.owner_rel);
    }
    usageCache().Adjust(owner, *copied);
  }
  std::string from_folder = folderOfPath(from.owner_rel);
  std::string to_folder = folderOfPath(to.owner_rel);
  // Logged as a rename when the folder stays the same: a/x to a/y is RENAME, a/x to b/x is MOVE.
  if (move && from_folder == to_folder) {
    logAction(user, "RENAME", "Renamed: " + from.name() + " -> " + to.name());
  } else {
    std::string verb = move ? "move" : "copy";
    logAction(user, move ? "MOVE" : "COPY",
              verb + ": [" + from.name() + "] from " + from_folder + " to " + to_folder);
  }
  response.setStatus(existed ? 204 : 201);
  response.send("");
}

void handleDavCopy(Request& request, Response& response) { copyOrMove(request, response, false); }
void handleDavMove(Request& request, Response& response) { copyOrMove(request, response, true); }

// The seconds a Timeout header asks for ("Second-600", "Infinite"), within our bounds.
std::chrono::seconds lockTimeout(std::string_view header) {
  // Takes the first item it can use: "Second-0, Second-600" gives 600, and "Second-100000" is cut
  // to 86400. A header with nothing usable gives the default.
  for (size_t start = 0; start < header.size();) {
    size_t comma = header.find(',', start);
    std::string_view item = trimBlanks(header.substr(start, comma - start));
    if (item == "Infinite") {
      return kMaxLockTimeout;
    }
    if (item.starts_with("Second-")) {
      std::string digits(item.substr(7));
      char* end = nullptr;
      unsigned long long seconds = std::strtoull(digits.c_str(), &end, 10);
      if (!digits.empty() && *end == '\0' && seconds > 0) {
        // Cut to 2^40 before the cast, as a value near 2^64 would turn negative in int64_t and win
        // the minimum.
        return std::min(std::chrono::seconds(static_cast<int64_t>(
                            std::min<unsigned long long>(seconds, 1ULL << 40))),
                        kMaxLockTimeout);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return kDefaultLockTimeout;
}

// 16 random bytes shaped as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
// bits of byte 8 become 10, so 0xff turns into 0x4f and 0xbf. The hex text is then cut into groups
// of 8, 4, 4, 4 and 12 digits.
Result<std::string> newLockToken() {
  ASSIGN_OR_RETURN(std::string bytes, secureRandomBytes(16));
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  std::string hex = hexEncode(bytes);
  return "opaquelocktoken:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
         "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

void sendLockAnswer(Response& response, int status, const DavLock& lock) {
  std::string out(kXmlHead);
  out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  out += activeLockXml(lock);
  out += "</D:lockdiscovery></D:prop>";
  sendXml(response, status, std::move(out));
}

// A blank body refreshes a lock the caller already holds, another body asks for a new one; success
// in either case is answered with the lock's description. A new lock on a free name also creates
// the file, which turns the status from 200 into 201.
void handleDavLock(Request& request, Response& response) {
  std::string user = caller(request);
  auto body = request.readBody(kXmlBodyCap);
  if (!body.ok()) {
    return response.error(413, "Request Entity Too Large");
  }
  auto resolved = resolveDavPath(user, request.path(), DavRight::write);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  DavResource& resource = *resolved;
  if (!resource.isStorage()) {
    return response.error(403, "Forbidden");
  }
  std::chrono::seconds timeout = lockTimeout(request.header("Timeout"));
  if (trimBlanks(*body).empty()) {
    // A refresh: the If header names the lock.
    IfOutcome outcome = evaluateIf(request, resource);
    // evaluateIf() collects only tokens of the caller's own live locks, so nobody can prolong a
    // lock of another user.
    if (!outcome.passed || outcome.tokens.empty()) {
      return response.error(412, "Precondition Failed");
    }
    // The If header may hold tokens for other paths too; the first one that covers this resource
    // and can be refreshed is answered, and the loop stops there.
    for (const std::string& token : outcome.tokens) {
      if (!tokenCovers(token, resourceKey(resource))) {
        continue;
      }
      if (std::optional<DavLock> refreshed = davLocks().refresh(token, timeout)) {
        return sendLockAnswer(response, 200, *refreshed);
      }
    }
    return response.error(412, "Precondition Failed");
  }
  auto document = parseXml(*body);
  if (!document.ok() || !document->is(kDavNamespace, "lockinfo")) {
    return response.error(400, "Bad XML");
  }
  const XmlElement* scope = document->child(kDavNamespace, "lockscope");
  const XmlElement* type = document->child(kDavNamespace, "locktype");
  if (scope == nullptr || type == nullptr || type->child(kDavNamespace, "write") == nullptr) {
    return response.error(400, "Bad XML");
  }
  std::string depth(trimBlanks(request.header("Depth")));
  if (!depth.empty() && depth != "0" && depth != "infinity") {
    return response.error(400, "Bad Depth");
  }
  DavLock wanted;
  wanted.scope =
      scope->child(kDavNamespace, "shared") != nullptr ? LockScope::shared : LockScope::exclusive;
  // An absent Depth means infinity for LOCK, so only "0" makes the lock shallow.
  wanted.infinite_depth = depth != "0";
  wanted.key = resourceKey(resource);
  wanted.principal = user;
  wanted.root_href = resource.href;
  wanted.timeout = timeout;
  if (const XmlElement* owner = document->child(kDavNamespace, "owner")) {
    XmlElement named = *owner;
    // Keeps the content between the tags of the owner element and puts our own tags around it,
    // since the client's prefix for that element is not bound in our answer.
    std::string text = serializeXml(named);
    // Written back inside our answer, where "D" is the protocol's namespace.
    wanted.owner_xml = "<D:owner>" + text.substr(text.find('>') + 1);
    wanted.owner_xml = wanted.owner_xml.substr(0, wanted.owner_xml.rfind("</")) + "</D:owner>";
    // An empty owner has no content between two tags to keep, so the short form replaces what the
    // cutting made.
    if (named.children.empty() && named.text.empty()) {
      wanted.owner_xml = "<D:owner/>";
    }
  }
  IfOutcome outcome = evaluateIf(request, resource);
  if (!outcome.passed) {
    return response.error(412, "Precondition Failed");
  }
  auto token = newLockToken();
  if (!token.ok()) {
    return response.error(500, token.error().message());
  }
  wanted.token = *token;
  bool exists = resource.rel.empty() || resource.base->existsNoFollow(resource.rel);
  if (!exists && !parentExists(resource)) {
    return response.error(409, "Conflict");
  }
  // Taken before the file is made: of two clients asking for an exclusive lock on the same free
  // name, the one that loses gets 423 and creates nothing.
  std::optional<DavLock> taken = davLocks().acquire(wanted);
  if (!taken) {
    return sendCondition(response, 423, "no-conflicting-lock");
  }
  int status = 200;
  if (!exists) {
    // Locking an unmapped address makes an empty file there.
    auto created = resource.base->open(resource.rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
    // When creating failed but the name exists by now, somebody else made the file first and the
    // lock still fits. Otherwise the fresh lock is released, so it does not stay on an address
    // with nothing there.
    if (!created.ok() && !resource.base->existsNoFollow(resource.rel)) {
      davLocks().release(taken->token);
      return response.error(500, created.error().message());
    }
    usageCache().Invalidate(resource.owner);
    logAction(user, "CREATE_FILE", "Created file: " + resource.name());
    status = 201;
  }
  response.setHeader("Lock-Token", "<" + taken->token + ">");
  sendLockAnswer(response, status, *taken);
}

void handleDavUnlock(Request& request, Response& response) {
  std::string user = caller(request);
  std::string_view header = trimBlanks(request.header("Lock-Token"));
  // The size is tested first because front() and back() on an empty view are undefined, and so
  // that one character cannot serve as both brackets.
  if (header.size() < 2 || header.front() != '<' || header.back() != '>') {
    return response.error(400, "Bad Lock-Token");
  }
  std::string token(header.substr(1, header.size() - 2));
  auto resolved = resolveDavPath(user, request.path(), DavRight::write);
  if (!resolved.ok()) {
    return refuse(response, resolved.error());
  }
  // The address need not be the lock's root: a member that its depth covers will do. A token that
  // is unknown or belongs to another path gives 409, a lock of another user 403.
  std::optional<DavLock> lock = davLocks().find(token);
  if (!lock || !tokenCovers(token, resourceKey(*resolved))) {
    return sendCondition(response, 409, "lock-token-matches-request-uri");
  }
  if (lock->principal != user) {
    return response.error(403, "Forbidden");
  }
  davLocks().release(token);
  response.setStatus(204);
  response.send("");
}

void dispatchDav(Request& request, Response& response) {
  const std::string& method = request.method();
  if (method == "PROPFIND") {
    return handleDavPropfind(request, response);
  }
  if (method == "GET" || method == "HEAD") {
    return handleDavGet(request, response);
  }
  if (method == "PUT") {
    return handleDavPut(request, response);
  }
  if (method == "PROPPATCH") {
    return handleDavProppatch(request, response);
  }
  if (method == "DELETE") {
    return handleDavDelete(request, response);
  }
  if (method == "MKCOL") {
    return handleDavMkcol(request, response);
  }
  if (method == "COPY") {
    return handleDavCopy(request, response);
  }
  if (method == "MOVE") {
    return handleDavMove(request, response);
  }
  if (method == "LOCK") {
    return handleDavLock(request, response);
  }
  if (method == "UNLOCK") {
    return handleDavUnlock(request, response);
  }
  response.setHeader("Allow", std::string(kAllowed));
  response.error(405, "Method not allowed");
}

}  // namespace

void handleDav(Request& request, Response& response) {
  // Clients ask what the server speaks before they authenticate; the answer tells nothing
  // about any storage.
  if (request.method() == "OPTIONS") {
    return handleDavOptions(request, response);
  }
  // Built once, by the first request that is not OPTIONS, and shared by the threads after that;
  // what belongs to one request stays in its Request and Response.
  static const Handler authenticated = davAuth(dispatchDav);
  authenticated(request, response);
}

}  // namespace zandel

#include "helper/portal_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "common/number.hpp"
#include "common/quote.hpp"
#include "common/text.hpp"

namespace tarvo::helper::portal {
namespace {

// The client library's functions. The library is opened on the first portal
// call rather than linked: linked, it and the TLS, Kerberos and directory
// libraries it brings along kept about 8 MiB resident in a service that may
// never talk to a portal (idle, it needs about 5 MiB in all).
struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

// The library's soname: the ABI these declarations describe.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The opened library and the caches every call shares, with one lock per kind
// of data as the library asks. Set up once, by the first call, and kept as long
// as the process: calls may still run while it exits.
class Client {
 public:
  Client() {
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      why_ = why != nullptr ? why : "cannot open " + std::string(kCurlLibrary);
      return;
    }
    auto bind = [&](auto& fn, const char* name) {
      // POSIX's way of taking a function from dlsym's object pointer.
      void* sym = dlsym(lib, name);
      *reinterpret_cast<void**>(&fn) = sym;
      if (sym == nullptr && why_.empty()) why_ = std::string(kCurlLibrary) + ": no " + name;
    };
    bind(fn_.globalInit, "curl_global_init");
    bind(fn_.shareInit, "curl_share_init");
    bind(fn_.shareSetopt, "curl_share_setopt");
    bind(fn_.easyInit, "curl_easy_init");
    bind(fn_.easySetopt, "curl_easy_setopt");
    bind(fn_.easyPerform, "curl_easy_perform");
    bind(fn_.easyGetinfo, "curl_easy_getinfo");
    bind(fn_.easyStrerror, "curl_easy_strerror");
    bind(fn_.easyCleanup, "curl_easy_cleanup");
    bind(fn_.slistAppend, "curl_slist_append");
    bind(fn_.slistFreeAll, "curl_slist_free_all");
    bind(fn_.url, "curl_url");
    bind(fn_.urlSet, "curl_url_set");
    bind(fn_.urlGet, "curl_url_get");
    bind(fn_.urlStrerror, "curl_url_strerror");
    bind(fn_.urlCleanup, "curl_url_cleanup");
    bind(fn_.free, "curl_free");
    if (!why_.empty()) return;
    if (CURLcode rc = fn_.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      why_ = fn_.easyStrerror(rc);
      return;
    }
    share_ = fn_.shareInit();
    if (share_ == nullptr) return;  // every call then keeps its own caches
    (void)fn_.shareSetopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    (void)fn_.shareSetopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    (void)fn_.shareSetopt(share_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      (void)fn_.shareSetopt(share_, CURLSHOPT_SHARE, d);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The functions, or why the library cannot be used.
  const Curl* functions() const { return why_.empty() ? &fn_ : nullptr; }
  const std::string& unavailable() const { return why_; }
  CURLSH* caches() const { return share_; }

 private:
  static std::size_t slot(curl_lock_data d) {
    return d >= 0 && d < CURL_LOCK_DATA_LAST ? static_cast<std::size_t>(d) : 0;
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[slot(d)].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* self) {
    static_cast<Client*>(self)->locks_[slot(d)].unlock();
  }

  Curl fn_;
  std::string why_;  // empty once the library is open and set up
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
};

const Client& client() {
  static const Client* c = new Client();  // never destroyed, see above
  return *c;
}

struct EasyDeleter {
  const Curl* fn;
  void operator()(CURL* h) const { fn->easyCleanup(h); }
};
struct UrlDeleter {
  const Curl* fn;
  void operator()(CURLU* u) const { fn->urlCleanup(u); }
};
struct ListDeleter {
  const Curl* fn;
  void operator()(curl_slist* l) const { fn->slistFreeAll(l); }
};

// One call in progress, as the callbacks see it.
struct Transfer {
  Read read = Read::kAll;
  const Sink* sink = nullptr;
  Answer answer;
  // The head of the final answer is in (the heads of redirects that are
  // followed do not count).
  bool headDone = false;
  long code = 0;
  std::string line;
  bool location = false;
  bool skipped = false;       // the body was left unread on purpose
  std::optional<Error> stop;  // why the body callback ended the transfer
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  Transfer& t = *static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  const std::string_view h(data, len);
  if (t.headDone) return len;  // trailers
  if (h.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": what follows the protocol is the status as sent.
    const std::size_t sp = h.find(' ');
    t.line = std::string(ascii::trim(sp == std::string_view::npos ? "" : h.substr(sp + 1)));
    t.code =
        static_cast<long>(number::parseDigits(std::string_view(t.line).substr(0, 3)).value_or(0));
    t.location = false;
  } else if (ascii::istartsWith(h, "location:")) {
    t.location = true;
  } else if (ascii::trim(h).empty()) {
    // The end of a head. A redirect with a Location is followed; an interim
    // answer (1xx) is followed by the real one.
    const bool followed = t.code >= 300 && t.code < 400 && t.location;
    if (t.code >= 200 && !followed) {
      t.headDone = true;
      t.answer.status = t.code;
      t.answer.statusLine = t.line;
    }
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  Transfer& t = *static_cast<Transfer*>(p);
  const std::size_t len = size * n;
  const std::string_view piece(data, len);
  if (t.sink != nullptr) {
    if (Status st = (*t.sink)(piece); !st) {
      t.stop = std::move(st.error());
      return 0;
    }
    return len;
  }
  if (t.read == Read::kFailuresOnly && t.answer.status < 400) {
    t.skipped = true;
    return 0;
  }
  std::string& body = t.answer.body;
  if (body.size() + len > kAnswerLimit) {
    body.append(piece.substr(0, kAnswerLimit - body.size()));
    t.stop = Error("answer body larger than " + std::to_string(kAnswerLimit) + " bytes");
    return 0;
  }
  body.append(piece);
  return len;
}

// Header values go out as they are: a line break inside one would start a
// header (or a request) of its own.
bool safeHeaderValue(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

Result<Answer> perform(const Call& call, Transfer& t) {
  const Curl* fn = client().functions();
  if (fn == nullptr) return fail("portal client unavailable: " + client().unavailable());
  std::unique_ptr<CURLU, UrlDeleter> url(fn->url(), UrlDeleter{fn});
  if (!url) return fail("out of memory");
  const std::string text(call.url);
  if (CURLUcode uc = fn->urlSet(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      uc != CURLUE_OK)
    return fail("invalid URL " + quote(text) + ": " + fn->urlStrerror(uc));
  char* scheme = nullptr;
  if (fn->urlGet(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return fail("invalid URL " + quote(text) + ": no scheme");
  const std::string schemeText(scheme);
  fn->free(scheme);
  if (schemeText != "http" && schemeText != "https")
    return fail("unsupported protocol scheme " + quote(schemeText));

  if (call.token && !safeHeaderValue(*call.token))
    return fail("invalid header value for \"Authorization\"");

  std::unique_ptr<CURL, EasyDeleter> easy(fn->easyInit(), EasyDeleter{fn});
  if (!easy) return fail("out of memory");
  CURL* h = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{fn});
  auto add = [&](const std::string& line) {
    // Appending returns the list's head, which stays the same once there is one.
    curl_slist* head = fn->slistAppend(headers.get(), line.c_str());
    if (head != nullptr && head != headers.get()) {
      (void)headers.release();
      headers.reset(head);
    }
  };
  if (call.token) add("Authorization: Bearer " + std::string(*call.token));
  if (call.json) add("Content-Type: application/json");
  add("Expect:");  // the body goes out at once, without waiting for "100 Continue"

  char errors[CURL_ERROR_SIZE] = {};
  (void)fn->easySetopt(h, CURLOPT_ERRORBUFFER, errors);
  (void)fn->easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = client().caches()) (void)fn->easySetopt(h, CURLOPT_SHARE, share);
  (void)fn->easySetopt(h, CURLOPT_CURLU, url.get());
  (void)fn->easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  (void)fn->easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  (void)fn->easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  (void)fn->easySetopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  (void)fn->easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  (void)fn->easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  (void)fn->easySetopt(h, CURLOPT_ACCEPT_ENCODING, "");
  (void)fn->easySetopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  (void)fn->easySetopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  (void)fn->easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  (void)fn->easySetopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  (void)fn->easySetopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  (void)fn->easySetopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  (void)fn->easySetopt(h, CURLOPT_HTTPHEADER, headers.get());
  (void)fn->easySetopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  (void)fn->easySetopt(h, CURLOPT_HEADERDATA, &t);
  (void)fn->easySetopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  (void)fn->easySetopt(h, CURLOPT_WRITEDATA, &t);
  if (call.json) {
    (void)fn->easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call.json->size()));
    (void)fn->easySetopt(h, CURLOPT_POSTFIELDS, call.json->data());
  } else {
    (void)fn->easySetopt(h, CURLOPT_HTTPGET, 1L);
  }
  const std::string method(call.method);
  if (method != "GET" && method != "POST")
    (void)fn->easySetopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());

  const CURLcode rc = fn->easyPerform(h);
  if (rc == CURLE_OK) {
    long code = 0;
    (void)fn->easyGetinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.answer.status = code;
    return std::move(t.answer);
  }
  if (t.skipped) return std::move(t.answer);
  if (t.stop) {
    t.answer.readError = std::move(*t.stop);
    return std::move(t.answer);
  }
  std::string why = rc == CURLE_TOO_MANY_REDIRECTS
                        ? "stopped after " + std::to_string(kMaxRedirects) + " redirects"
                    : errors[0] != '\0' ? std::string(errors)
                                        : std::string(fn->easyStrerror(rc));
  if (t.headDone) {
    t.answer.readError = Error(std::move(why));
    return std::move(t.answer);
  }
  return fail(std::move(why));
}

}  // namespace

Result<Answer> send(const Call& call, Read read) {
  Transfer t;
  t.read = read;
  return perform(call, t);
}

Result<Answer> send(const Call& call, const Sink& sink) {
  Transfer t;
  t.sink = &sink;
  return perform(call, t);
}

}  // namespace tarvo::helper::portal

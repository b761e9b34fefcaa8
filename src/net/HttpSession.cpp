// The shared session: one libcurl multi handle, one delivery thread (see HttpSession.hpp).
//
// Requests are handed over through a locked list and a curl_multi_wakeup; the delivery thread adds
// them to the multi handle, drives it with curl_multi_perform/curl_multi_poll and runs the
// completions. Easy handles are recycled (curl_easy_reset) so that a steady stream of requests
// allocates little; connections live in the multi handle's cache and are reused from there.
#include "ktvantor/net/HttpSession.hpp"

#include "ktvantor/core/Config.hpp"
#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/platform/Dispatch.hpp"
#include "ktvantor/platform/Print.hpp"
#include "platform/PercentEncoding.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ktv {

namespace {

// Set only inside run(), so isDeliveryThread() and refuseOnDeliveryThread() can tell whether the
// caller is the thread that runs completions.
thread_local bool tOnDeliveryThread = false;

// Compares ASCII letters case-insensitively and all other bytes exactly. Strings of different
// lengths never match, because std::equal is given both end iterators.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Strips spaces and tabs from the front, and spaces, tabs, CR and LF from the back. This removes
// the line ending libcurl leaves on each header line.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Strict UTF-8 check used by bodyText(). It rejects stray continuation bytes, truncated sequences,
// overlong forms (each length has a minimum code point), surrogates and values above U+10FFFF. For
// example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is refused.
bool validUtf8(const Data& bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    // Keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two-byte forms, 0x0F for three
    // and 0x07 for four.
    unsigned cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned cc = bytes[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Maps libcurl results onto the session's error kinds. Any code not listed becomes
// HttpError::other.
HttpError errorOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpError::none;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::invalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::hostNotFound;
    case CURLE_COULDNT_CONNECT:
      return HttpError::connectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return HttpError::tls;
    case CURLE_LOGIN_DENIED:
      return HttpError::loginDenied;
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_QUOTE_ERROR:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_UPLOAD_FAILED:
      return HttpError::remoteFile;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::aborted;
    default:
      return HttpError::other;
  }
}

// One transfer in flight, owned by the delivery thread from the moment it is added.
struct Transfer {
  // Kept for the whole transfer, because libcurl options such as CURLOPT_URL and
  // CURLOPT_POSTFIELDS point into these strings and buffers.
  HttpRequest request;
  HttpSession::Completion completion;
  HttpResponse response;
  // The easy handle while the transfer is in the multi handle. It is cleared before the handle is
  // recycled.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* postQuote = nullptr;
  // Handed to libcurl as CURLOPT_ERRORBUFFER. finish() prefers its text to curl_easy_strerror when
  // it is non-empty.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // True for http and https URLs. Only those get their header lines parsed into response.headers.
  bool httpScheme = false;
  // Ensures the onResponse callback and fillHead run once, before the first streamed data piece.
  bool headDelivered = false;
  bool abortedByCallback = false;
  bool readFailed = false;
  // Body reading state.
  std::size_t part = 0;
  // Position inside body part `part` when that part is in memory. File parts use `fd`, opened
  // lazily and closed at end of file.
  std::size_t offset = 0;
  int fd = -1;

  Transfer(HttpRequest r, HttpSession::Completion c) : request(std::move(r)), completion(std::move(c)) {}
  ~Transfer() {
    if (headerList) curl_slist_free_all(headerList);
    if (postQuote) curl_slist_free_all(postQuote);
    if (fd >= 0) ::close(fd);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Copies the status code and, when libcurl knows it, the announced Content-Length into the
  // response. It is called from the first write and again in finish().
  void fillHead() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) response.contentLength = static_cast<std::int64_t>(length);
  }
};

// libcurl header callback. Returning anything other than n would make libcurl fail the transfer,
// so every path returns n.
size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->httpScheme) return n;
  const std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after a redirect or a 100 Continue)
    return n;
  }
  const auto colon = line.find(':');
  // Lines without a colon, or starting with one, are skipped. The blank line ending the head is
  // one such line.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.append(std::string(trimmed(line.substr(0, colon))),
                               std::string(trimmed(line.substr(colon + 1))));
  }
  return n;
}

// libcurl write callback. Without onData the body is collected in memory. With onData it is
// streamed, and the head is delivered first.
size_t onWrite(char* bytes, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->request.onData) {
    auto& body = t->response.body;
    if (body.empty()) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // Trust an announced length only so far: a lying server costs at most 64 MiB up front.
      if (length > 0)
        body.reserve(static_cast<std::size_t>(std::min<curl_off_t>(length, curl_off_t{64} << 20)));
    }
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(bytes),
                reinterpret_cast<const std::uint8_t*>(bytes) + n);
    return n;
  }
  // A false answer from onResponse skips onData and aborts the transfer. A callback that throws
  // also leaves go false, since it is reset before each guarded call.
  bool go = true;
  if (!t->headDelivered) {
    t->headDelivered = true;
    t->fillHead();
    if (t->request.onResponse) {
      const HttpResponseHead head{t->response.status, t->response.headers, t->response.contentLength};
      go = false;
      detail::invokeGuarded("HttpSession onResponse", [&] { go = t->request.onResponse(head); });
    }
  }
  if (go) {
    go = false;
    detail::invokeGuarded("HttpSession onData", [&] { go = t->request.onData(bytes, n); });
  }
  if (!go) {
    t->abortedByCallback = true;
    // Makes libcurl end the transfer with an error. finish() then reports it as
    // HttpError::aborted.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl read callback. It fills libcurl's buffer from the body parts in order, crossing part
// boundaries within one call. Returning 0 tells libcurl the body has ended.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  std::size_t filled = 0;
  auto& parts = t->request.body;
  while (filled < room && t->part < parts.size()) {
    if (const auto* bytes = std::get_if<Data>(&parts[t->part])) {
      const std::size_t take = std::min(room - filled, bytes->size() - t->offset);
      std::memcpy(buffer + filled, bytes->data() + t->offset, take);
      filled += take;
      t->offset += take;
      // An empty Data part takes 0 bytes and is passed over here, because its offset already
      // equals its size.
      if (t->offset == bytes->size()) {
        ++t->part;
        t->offset = 0;
      }
      continue;
    }
    if (t->fd < 0) {
      t->fd = ::open(std::get<std::filesystem::path>(parts[t->part]).c_str(), O_RDONLY | O_CLOEXEC);
      if (t->fd < 0) {
        t->readFailed = true;
        return CURL_READFUNC_ABORT;
      }
    }
    const ssize_t got = ::read(t->fd, buffer + filled, room - filled);
    if (got < 0) {
      // An interrupted read is retried with the same room left.
      if (errno == EINTR) continue;
      t->readFailed = true;
      return CURL_READFUNC_ABORT;
    }
    // At end of file the part is done. The next loop pass opens the following file part or copies
    // the next Data part.
    if (got == 0) {
      ::close(t->fd);
      t->fd = -1;
      ++t->part;
      continue;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Forwards only the upload counters (now, total) to onProgress. It always returns 0, so progress
// reporting never stops a transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  detail::invokeGuarded("HttpSession onProgress", t->request.onProgress, static_cast<std::int64_t>(ulnow),
                        static_cast<std::int64_t>(ultotal));
  return 0;
}

// The size of the body, or nothing when a file part cannot be measured.
std::optional<curl_off_t> bodySize(const std::vector<HttpBodyPart>& parts) {
  // An empty list gives 0. The result is used as the upload or post size, so a file that changes
  // size between this call and the read will not match it.
  curl_off_t total = 0;
  for (const auto& p : parts) {
    if (const auto* bytes = std::get_if<Data>(&p)) {
      total += static_cast<curl_off_t>(bytes->size());
    } else {
      std::error_code ec;
      const auto size = std::filesystem::file_size(std::get<std::filesystem::path>(p), ec);
      if (ec) return std::nullopt;
      total += static_cast<curl_off_t>(size);
    }
  }
  return total;
}

}  // namespace

class HttpSession::Impl {
 public:
  Impl() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Clamped so a bad setting still works. A value of 0 becomes 1 and 1000 becomes 256.
    const auto perHost = std::clamp<std::int64_t>(Config::getInt("net.maxConnectionsPerHost", 8), 1, 256);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(perHost));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
    thread_ = std::thread([this] { run(); });
  }

  // Called from any thread. The transfer is only queued here, because the multi handle is touched
  // solely by the delivery thread.
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    // Sequentially consistent with the delivery thread's announcement that it sleeps: either it
    // sees the request before sleeping, or this sees it asleep and wakes it.
    pending_.store(true);
    if (sleeping_.load()) curl_multi_wakeup(multi_);
  }

  // Stops the loop and wakes it from curl_multi_poll. Called on the delivery thread itself, it
  // detaches instead, since a thread cannot join itself, and then leaves the handles in place.
  void stop() {
    stopping_.store(true);
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();
        return;
      }
      thread_.join();
    }
    // Close the kept-alive connections, so that servers see them end now rather than time out.
    for (CURL* e : idle_) curl_easy_cleanup(e);
    idle_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

 private:
  // Each pass does four things: it takes the queued requests, adds them, advances all transfers
  // and completes the finished ones. Then it sleeps until woken, until there is socket activity,
  // or for at most 1000 ms.
  void run() {
    tOnDeliveryThread = true;
    std::vector<std::unique_ptr<Transfer>> batch;
    while (!stopping_.load(std::memory_order_relaxed)) {
      // Clearing pending_ before taking the list means a request queued after the swap sets it
      // again, and the next pass sees it.
      if (pending_.exchange(false)) {
        std::lock_guard lock(mutex_);
        batch.swap(incoming_);
      }
      for (auto& t : batch) add(std::move(t));
      batch.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Announcing sleep before re-checking pending_ pairs with submit(). Either this load sees a
      // new request, or submit sees sleeping_ and calls curl_multi_wakeup.
      sleeping_.store(true);
      if (!pending_.load()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      sleeping_.store(false);
    }
  }

  // Reuses the most recently recycled handle, or makes a new one when none is idle.
  CURL* takeEasy() {
    if (!idle_.empty()) {
      CURL* e = idle_.back();
      idle_.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  // Keeps at most 64 reset handles for reuse and frees any beyond that.
  void recycle(CURL* e) {
    if (idle_.size() < 64) {
      curl_easy_reset(e);
      idle_.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // Configures the easy handle; a request that cannot be sent completes at once.
  void add(std::unique_ptr<Transfer> t) {
    auto& r = t->request;
    if (!httpUrlIsValid(r.url)) {
      fail(std::move(t), HttpError::invalidUrl, "invalid URL");
      return;
    }
    const auto size = bodySize(r.body);
    if (!size) {
      fail(std::move(t), HttpError::localFile, "body file cannot be read");
      return;
    }
    CURL* e = takeEasy();
    t->easy = e;
    // Also true for https because of the prefix. ftp and ftps leave header parsing off.
    t->httpScheme = r.url.starts_with("http");
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Links the handle back to its Transfer, so finish() can recover it from CURLINFO_PRIVATE.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "KTVantor/" KTV_VERSION);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Streamed bodies are usually large: fewer, bigger pieces.
    if (r.onData) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (const auto ca = Config::get("net.caFile"); ca && !ca->empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
    }
    // The timeout is in seconds and capped at 1e6. It sets the connect limit and a stall limit of
    // under 1 byte/s for ceil(timeout) seconds. For example, 2.5 gives 2500 ms to connect and a 3
    // s stall limit.
    if (r.timeout > 0) {
      const long ms = static_cast<long>(std::min(r.timeout, 1e6) * 1000);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(r.timeout))));
    }
    // A hard cap on the whole transfer, separate from the stall-based timeout above.
    if (r.resourceTimeout && *r.resourceTimeout > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(*r.resourceTimeout, 1e6) * 1000));
    }
    if (r.login) {
      curl_easy_setopt(e, CURLOPT_USERNAME, r.login->first.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, r.login->second.c_str());
    }
    if (r.createMissingFtpDirs)
      curl_easy_setopt(e, CURLOPT_FTP_CREATE_MISSING_DIRS, CURLFTP_CREATE_DIR_RETRY);
    for (const auto& command : r.ftpCommandsAfter)
      t->postQuote = curl_slist_append(t->postQuote, command.c_str());
    if (t->postQuote) curl_easy_setopt(e, CURLOPT_POSTQUOTE, t->postQuote);

    const bool hasBody = !r.body.empty();
    // HEAD sends no body. PUT uploads through the read callback. GET without a body needs no
    // options. Any other method, or GET with a body, is sent as a POST and renamed with
    // CUSTOMREQUEST when it is not POST.
    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, *size);
    } else if (r.method != "GET" || hasBody) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, *size);
      // A single in-memory part is handed to libcurl directly. That buffer lives in the Transfer
      // until finish(). Other bodies go through onRead.
      if (r.body.size() == 1 && std::holds_alternative<Data>(r.body.front())) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, std::get<Data>(r.body.front()).data());
      } else if (!hasBody) {
        // An empty POSTFIELDS sends a zero-length body instead of reading one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      }
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (hasBody) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      // No "Expect: 100-continue" round trip before large bodies.
      t->headerList = curl_slist_append(t->headerList, "Expect:");
    }
    for (const auto& [name, value] : r.headers.fields()) {
      // An empty value is written as "Name;", which libcurl sends as a header with no value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    if (t->headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    if (r.onProgress) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    }
    // If the handle cannot be added, it is returned to the pool before the request fails. Clearing
    // t->easy first keeps the Transfer from pointing at a reused handle.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      t->easy = nullptr;
      recycle(e);
      fail(std::move(t), HttpError::other, "the transfer could not be started");
      return;
    }
    t.release();  // owned through CURLOPT_PRIVATE until finish()
  }

  // Takes ownership back from CURLOPT_PRIVATE. The handle is removed from the multi handle before
  // it is reset and pooled.
  void finish(CURL* e, CURLcode code) {
    char* priv = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
    std::unique_ptr<Transfer> t(reinterpret_cast<Transfer*>(priv));
    curl_multi_remove_handle(multi_, e);
    t->fillHead();
    auto& response = t->response;
    response.error = errorOf(code);
    // Later checks override earlier ones: a local read failure wins over a callback abort, which
    // wins over libcurl's own code.
    if (t->abortedByCallback) response.error = HttpError::aborted;
    if (t->readFailed) response.error = HttpError::localFile;
    if (code != CURLE_OK) {
      response.errorText = t->errorBuffer[0] ? t->errorBuffer : curl_easy_strerror(code);
    }
    t->easy = nullptr;
    recycle(e);
    complete(std::move(t));
  }

  // Completes a request that never reached libcurl. Because add() runs on the delivery thread, the
  // completion still runs there.
  void fail(std::unique_ptr<Transfer> t, HttpError error, std::string text) {
    t->response.error = error;
    t->response.errorText = std::move(text);
    complete(std::move(t));
  }

  // Without a completion the response is dropped. In either case the Transfer is destroyed when
  // this returns, which frees its lists and closes any open file.
  static void complete(std::unique_ptr<Transfer> t) {
    if (t->completion) detail::invokeGuarded("HttpSession completion", t->completion, std::move(t->response));
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  // Touched only by the delivery thread, except in stop() after the thread has been joined.
  std::vector<CURL*> idle_;  // delivery thread only
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pending_{false};   // incoming_ may hold requests
  std::atomic<bool> sleeping_{false};  // the delivery thread waits (or is about to) in curl_multi_poll
  std::thread thread_;
};

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) add(name, value);
}

// Replaces the first case-insensitive match, keeping its original name spelling, and deletes any
// later duplicates. For example, Accept: a plus accept: b, after set("ACCEPT", "c"), leaves only
// Accept: c.
void HttpHeaders::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, name); }),
                fields_.end());
}

// Folds a repeated field into the first match with a comma. For example, add("Accept", "b") on
// Accept: a gives Accept: a,b.
void HttpHeaders::add(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
  } else {
    it->second.append(",").append(value);
  }
}

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalsIgnoringCase(f.first, name); }),
                fields_.end());
}

// Returns the first match, case-insensitively. Since set and add keep one entry per name, that is
// normally the only one.
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

// An invalid UTF-8 body gives nullopt. An empty body gives an empty string.
std::optional<std::string> HttpResponse::bodyText() const {
  if (!validUtf8(body)) return std::nullopt;
  return std::string(body.begin(), body.end());
}

HttpSession::HttpSession() : impl_(new Impl) {}
HttpSession::~HttpSession() = default;

HttpSession& HttpSession::shared() {
  // Kept for the life of the process; its thread is stopped and its connections closed at exit,
  // before libcurl's and OpenSSL's own exit handlers (registered earlier) run.
  static HttpSession* session = [] {
    auto* s = new HttpSession;
    // stop() joins the delivery thread here, so any transfers still running are dropped at exit.
    std::atexit([] { HttpSession::shared().impl_->stop(); });
    return s;
  }();
  return *session;
}

void HttpSession::start(HttpRequest request, Completion completion) {
  impl_->submit(std::make_unique<Transfer>(std::move(request), std::move(completion)));
}

// The promise is shared because the completion is copied into the Transfer. The future becomes
// ready on the delivery thread.
std::future<HttpResponse> HttpSession::start(HttpRequest request) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  start(std::move(request), [promise](HttpResponse&& response) { promise->set_value(std::move(response)); });
  return future;
}

// Blocks until the completion has run. On the delivery thread the wait could never end, because
// that thread runs the completions, so the call is refused there with nullopt.
std::optional<HttpResponse> HttpSession::perform(HttpRequest request, std::string_view operation) {
  if (refuseOnDeliveryThread(operation)) return std::nullopt;
  struct Slot {
    DispatchSemaphore done;
    HttpResponse response;
  };
  // Shared so the slot outlives both the waiting caller and the completion, whichever finishes
  // last.
  auto slot = std::make_shared<Slot>();
  start(std::move(request), [slot](HttpResponse&& response) {
    slot->response = std::move(response);
    slot->done.signal();
  });
  slot->done.wait();
  return std::move(slot->response);
}

bool HttpSession::isDeliveryThread() {
  return tOnDeliveryThread;
}

bool HttpSession::refuseOnDeliveryThread(std::string_view operation) {
  if (!tOnDeliveryThread) return false;
  print(std::string(operation) + ": refused on the HTTP delivery thread");
  return true;
}

bool httpUrlIsValid(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return false;
  const std::string text(url);
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    char* host = nullptr;
    ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    if (ok) {
      const std::string_view s(scheme);
      ok = s == "http" || s == "https" || s == "ftp" || s == "ftps";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  return detail::percentEncode(text, keep);
}

}  // namespace ktv

// The HTTP client against bare libcurl and the curl program, each pair in one run against the same
// loopback cpp-httplib server:
//   http_get_small  2,000 sequential KTNet::get of a 1 KB body vs one reused libcurl easy handle
//   http_parallel   2,000 GETs from 8 threads through HttpSession::perform vs a libcurl multi handle
//                   driven directly with 8 transfers in flight
//   form_post       1,000 NetUtilsPost::syncPost with 20 parameters vs a reused easy handle POSTing
//                   the same body
//   download_file   a 256 MiB streamed KTNet::download with progress vs "curl -s -o"
#include "ktvantor/net/HttpSession.hpp"
#include "ktvantor/net/KTNet.hpp"
#include "ktvantor/net/NetUtilsPost.hpp"
#include "ktvantor/platform/Folders.hpp"
#include "support/Bench.hpp"

#include <curl/curl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

// Declared here because posix_spawn in download_file_baseline passes this process's environment on
// to the curl child.
extern char** environ;

namespace {

constexpr int kRequests = 2000;
constexpr int kPosts = 1000;
// 256 << 20 = 268,435,456 bytes, the exact size both download benchmarks check for after each run.
constexpr std::size_t kDownloadBytes = std::size_t{256} << 20;

// One loopback cpp-httplib server shared by every benchmark in the file, serving /small, /form and
// /big on a port the system picks.
class Server {
 public:
  static Server& get() {
    // A function-local static, so the first benchmark to call get() starts the server and it is
    // torn down at program exit.
    static Server s;
    return s;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  ~Server() {
    // stop() ends the listen loop running on thread_, so the join below can return.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Server() {
    server_.set_tcp_nodelay(true);
    // Idle keep-alive connections of one side must not hold every server thread from the other.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Allows a very large number of requests per keep-alive connection, so the reused easy handles
    // and the session keep one warmed connection instead of reconnecting.
    server_.set_keep_alive_max_count(1000000);
    // Exactly 1024 bytes, the size every small GET checks for.
    const std::string small(1024, 'k');
    server_.Get("/small", [small](const httplib::Request&, httplib::Response& res) {
      res.set_content(small, "application/octet-stream");
    });
    server_.Post("/form", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // One 1 MiB block shared by every call of the content provider, so the 256 MiB body is never
    // held in memory at once.
    auto block = std::make_shared<std::string>(std::size_t{1} << 20, 'd');
    server_.Get("/big", [block](const httplib::Request&, httplib::Response& res) {
      // The body is the block repeated. Each call starts at offset modulo the block size and stops
      // at the block's end. For example, offset 1,572,864 gives start 524,288 and at most 524,288
      // bytes, so no write runs past the block.
      res.set_content_provider(kDownloadBytes, "application/octet-stream",
                               [block](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t start = offset % block->size();
                                 const std::size_t n = std::min({length, block->size() - start});
                                 return sink.write(block->data() + start, n);
                               });
    });
    // Binding first fixes port_ before the constructor returns, so url() is valid at once even
    // though listening happens on another thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// libcurl write callback that appends each chunk to the std::string passed as user data. Returning
// size * n reports every byte as taken; any other value would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Write callback for the parallel baseline, where only completion counts and bodies are dropped.
size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// ---- http_get_small ----------------------------------------------------------------------------

void http_get_small_ours(benchmark::State& state) {
  const std::string url = Server::get().url("/small");
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // Waits on each request before sending the next, so the 2,000 GETs run strictly one after
      // another.
      auto body = ktv::KTNet::get(url).get();
      // Marks the run as failed; the remaining requests of the loop still run.
      if (!body || body->size() != 1024) state.SkipWithError("bad answer");
    }
  }
}

void http_get_small_baseline(benchmark::State& state) {
  const std::string url = Server::get().url("/small");
  // One easy handle reused for all 2,000 requests, so libcurl keeps its connection to the server
  // between performs.
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // Stops libcurl from using signals for its timeouts, which matters once several threads use
  // libcurl.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // Cleared so the size check sees only this response.
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK || body.size() != 1024) state.SkipWithError("bad answer");
    }
  }
  curl_easy_cleanup(easy);
}

// ---- http_parallel -----------------------------------------------------------------------------

void http_parallel_ours(benchmark::State& state) {
  const std::string url = Server::get().url("/small");
  for (auto _ : state) {
    // Atomic because all eight threads count their failures into it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // 2000 / 8 = 250 requests per thread, 2,000 in all.
        for (int i = 0; i < kRequests / 8; ++i) {
          // Every thread goes through the one shared session.
          const auto r = ktv::HttpSession::shared().perform({.url = url}, "bench");
          if (!r || r->body.size() != 1024) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failures > 0) state.SkipWithError("bad answer");
  }
}

// One multi handle with its 8 easy handles for the whole program, as the session is: warmed
// connections on both sides.
struct DirectMulti {
  // Kept in a static so its handles, and the connections they hold, survive across the whole
  // program.
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  explicit DirectMulti(const std::string& url) {
    // Caps the multi handle at eight connections to the server, one per transfer in flight.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 8L);
    for (int i = 0; i < 8; ++i) {
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      easies.push_back(e);
    }
  }
};

void http_parallel_baseline(benchmark::State& state) {
  // Built once on first use; later calls reuse the same multi handle and easy handles.
  static DirectMulti direct(Server::get().url("/small"));
  CURLM* multi = direct.multi;
  const auto& easies = direct.easies;
  for (auto _ : state) {
    // started counts transfers handed to the multi handle and done counts finished ones; both run
    // up to kRequests.
    int started = 0;
    int done = 0;
    for (CURL* e : easies) {
      curl_multi_add_handle(multi, e);
      ++started;
    }
    // Each finished easy handle is removed and added again, which restarts its transfer on the
    // same URL, so eight stay in flight until 2,000 have been started.
    while (done < kRequests) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      bool added = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // Only CURLMSG_DONE marks a finished transfer; other messages are skipped.
        if (msg->msg != CURLMSG_DONE) continue;
        ++done;
        curl_multi_remove_handle(multi, msg->easy_handle);
        if (started < kRequests) {
          curl_multi_add_handle(multi, msg->easy_handle);
          ++started;
          added = true;
        }
      }
      // Start what was just added before waiting.
      if (!added && done < kRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
}

// ---- form_post ---------------------------------------------------------------------------------

ktv::KTURLParameters formParameters() {
  // Values such as "value+3&x=y" hold '+', '&' and '=', so form encoding has characters to escape.
  std::vector<ktv::KTParameter> params;
  for (int i = 0; i < 20; ++i)
    params.emplace_back("field" + std::to_string(i), "value+" + std::to_string(i) + "&x=y");
  return ktv::KTURLParameters(Server::get().url("/form"), params);
}

void form_post_ours(benchmark::State& state) {
  const auto params = formParameters();
  for (auto _ : state) {
    for (int i = 0; i < kPosts; ++i) {
      if (ktv::NetUtilsPost::syncPost(params) != "ok") state.SkipWithError("bad answer");
    }
  }
}

void form_post_baseline(benchmark::State& state) {
  const auto params = formParameters();
  // The body is encoded once with the same formBody used by our client, so the baseline times only
  // the transport.
  const std::string body = ktv::NetUtilsPost::formBody(params.parameters);
  CURL* easy = curl_easy_init();
  std::string answer;
  // The header list must outlive every perform that uses it; it is freed after the loop.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(easy, CURLOPT_URL, params.path.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // With an explicit size, libcurl sends exactly body.size() bytes from this buffer, which must
  // stay alive for every perform.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    for (int i = 0; i < kPosts; ++i) {
      answer.clear();
      if (curl_easy_perform(easy) != CURLE_OK || answer != "ok") state.SkipWithError("bad answer");
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

// ---- download_file -----------------------------------------------------------------------------

std::filesystem::path downloadTarget() {
  return ktv::folders::temporary() / "bench-download.bin";
}

void download_file_ours(benchmark::State& state) {
  const std::string url = Server::get().url("/big");
  // Counts progress reports; DoNotOptimize keeps the counting callback from being dropped.
  std::int64_t reports = 0;
  for (auto _ : state) {
    const bool ok =
        ktv::KTNet::download(url, downloadTarget(), std::nullopt, [&](const ktv::KTNet::DownloadProgress&) {
          ++reports;
        }).get();
    // Checks that the file on disk has the full 256 MiB, not only that the call reported success.
    if (!ok || std::filesystem::file_size(downloadTarget()) != kDownloadBytes)
      state.SkipWithError("bad download");
  }
  std::filesystem::remove(downloadTarget());
  benchmark::DoNotOptimize(reports);
}

void download_file_baseline(benchmark::State& state) {
  const std::string url = Server::get().url("/big");
  const std::string target = downloadTarget().string();
  for (auto _ : state) {
    // Arguments for "curl -s -o target url". const_cast is needed because posix_spawn takes
    // non-const char pointers.
    std::vector<char*> argv = {
        const_cast<char*>("/usr/bin/curl"), const_cast<char*>("-s"),        const_cast<char*>("-o"),
        const_cast<char*>(target.c_str()),  const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int status = 0;
    // waitpid's raw status is 0 only for a normal exit with code 0, so any signal or nonzero exit
    // counts as a failure, as does a short file.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) < 0 || status != 0 ||
        std::filesystem::file_size(target) != kDownloadBytes) {
      state.SkipWithError("curl failed");
    }
  }
  std::filesystem::remove(target);
}

}  // namespace

// Each ours/baseline pair runs once, timed by wall clock and reported in milliseconds.
KTV_COMPARE(http_get_small_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(http_get_small_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(http_parallel_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(http_parallel_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(form_post_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(form_post_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(download_file_ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KTV_COMPARE(download_file_baseline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

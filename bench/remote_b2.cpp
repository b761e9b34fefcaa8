// b2_upload_large: a 256 MiB upload in parts through B2.multiPartUpload against the reference
// object store on loopback, vs the same parts sent by a bare libcurl loop with digests computed
// beforehand. Also the peak resident memory of our upload (b2_upload_peak_mib), the store's
// throughput for it (b2_store_mib_per_s) and dd with fsync of the same size into the store's
// folder (disk_write_mib_per_s).
#include "support/Bench.hpp"
#include "testing/ServiceProcess.hpp"

#include <ktvantor/core/Config.hpp>
#include <ktvantor/remote/B2.hpp>
#include <ktvantor/text/KTId.hpp>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

using nlohmann::json;
// 256 << 20 = 268,435,456 bytes, the size of the cached upload file and the dd write.
constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
constexpr const char* kAccount = "0123456789ab";
constexpr const char* kKey = "K00bench-application-key";

// Fixture for the whole program: the object-store service, its data folder, the bench bucket and
// the 256 MiB source file.
struct Store {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "ktv-bench-objects";
  std::unique_ptr<ktvsvc::testing::ServiceProcess> service;
  std::string bucketId;
  std::filesystem::path file = ktvbench::cachedFile("ktv-bench-b2-256m.bin", kSize);
};

Store& store() {
  // The Store is created on first use and never deleted, so the service process and bucket last
  // for the whole program. Failure to start the service or create the bucket throws out of the
  // first benchmark that asks.
  static Store* s = [] {
    auto* st = new Store();
    // Starts each run with an empty store folder, so no objects remain from an earlier run.
    std::filesystem::remove_all(st->folder);
    std::string error;
    st->service = ktvsvc::testing::ServiceProcess::start(
        KTV_SERVICES_PATH, {"--data", st->folder.string(), "--no-access-log"}, "abcdefghijklmnopqr", error,
        {std::string("KTV_B2_ACCOUNT_ID=") + kAccount, std::string("KTV_B2_APPLICATION_KEY=") + kKey});
    if (!st->service) throw std::runtime_error(error);
    // Points the B2 client at the loopback service with the same account and key the service was
    // started with.
    ktv::Config::set("b2.api-url", "http://127.0.0.1:" + std::to_string(st->service->port()));
    ktv::Config::set("b2.account-id", kAccount);
    ktv::Config::set("b2.application-key", kKey);
    const auto bucket = ktv::B2::createBucket("bench-bucket");
    if (!bucket) throw std::runtime_error("no bucket");
    st->bucketId = bucket->id;
    return st;
  }();
  return *s;
}

// Reads VmHWM, the peak resident set in kB, from /proc/self/status. stod stops at the " kB"
// suffix, and dividing by 1024 gives MiB. Returns 0 if the line is absent.
double peakResidentMib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void resetPeakResident() {
  // Writing 5 to clear_refs resets the peak resident figure to the current size, so the next VmHWM
  // reading covers only the upload that follows.
  std::ofstream("/proc/self/clear_refs") << "5";
}

void b2_upload_large_ours(benchmark::State& state) {
  auto& s = store();
  double seconds = 0;
  for (auto _ : state) {
    resetPeakResident();
    const auto start = std::chrono::steady_clock::now();
    const auto fileId = ktv::B2::multiPartUploadSync(s.file, s.bucketId);
    // Timed separately from the benchmark clock, so the throughput figure covers the upload alone.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!fileId) {
      state.SkipWithError("upload failed");
      break;
    }
    ktvbench::figure("b2_upload_peak_mib", peakResidentMib());
    // kSize >> 20 = 256 MiB, so the figure is 256 divided by the upload's seconds.
    ktvbench::figure("b2_store_mib_per_s", static_cast<double>(kSize >> 20) / seconds);
    // Deleting the uploaded file is kept out of the measured time and leaves the store empty for
    // the next run.
    state.PauseTiming();
    (void)ktv::B2::asyncDelete(*fileId).get();
    state.ResumeTiming();
  }
}
KTV_COMPARE(b2_upload_large_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The baseline: one libcurl easy handle, JSON calls and parts posted in order.
struct Curl {
  CURL* handle = curl_easy_init();
  ~Curl() { curl_easy_cleanup(handle); }
  json post(const std::string& url, const std::vector<std::string>& headers, const char* body,
            std::size_t size) {
    std::string reply;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // The reset clears every option left by the previous request, so each request sets only its
    // own URL, headers and body.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t n, std::size_t m, void* out) {
          static_cast<std::string*>(out)->append(p, n * m);
          return n * m;
        });
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    const auto rc = curl_easy_perform(handle);
    curl_slist_free_all(list);
    // parse without exceptions yields a discarded value on malformed replies; a transport failure
    // yields a null json.
    return rc == CURLE_OK ? json::parse(reply, nullptr, false) : json();
  }
  json call(const json& auth, const std::string& name, const json& body) {
    const auto text = body.dump();
    // Builds the URL as apiUrl + "/b2api/v2/" + name and sends the account token as the
    // Authorization header.
    return post(
        auth["apiUrl"].get<std::string>() + "/b2api/v2/" + name,
        {"Authorization: " + auth["authorizationToken"].get<std::string>(), "Content-Type: application/json"},
        text.data(), text.size());
  }
};

void b2_upload_large_baseline(benchmark::State& state) {
  auto& s = store();
  const auto auth = ktv::B2::waitForAuthorization();
  const json account{{"apiUrl", auth->apiUrl}, {"authorizationToken", auth->authorizationToken}};
  // Ceiling division. For example, 256 MiB in 100 MiB parts gives (256 + 99) / 100 = 3 parts, the
  // last of 56 MiB.
  const auto parts =
      static_cast<std::size_t>((kSize + ktv::B2::uploadPartSize - 1) / ktv::B2::uploadPartSize);
  std::vector<std::string> digests;
  {
    std::ifstream in(s.file, std::ios::binary);
    ktv::Data part(static_cast<std::size_t>(ktv::B2::uploadPartSize));
    for (std::size_t i = 0; i < parts; ++i) {
      in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(part.size()));
      // Shrinking to the bytes actually read means the short last part is hashed at its real
      // length. The resize after the hash restores the full size for the next read.
      part.resize(static_cast<std::size_t>(in.gcount()));
      digests.push_back(ktv::sha1(part));
      part.resize(static_cast<std::size_t>(ktv::B2::uploadPartSize));
    }
  }
  Curl curl;
  // One reusable part buffer. Each post sends only gcount() bytes, so the last, shorter part goes
  // out at its real size.
  std::vector<char> buffer(static_cast<std::size_t>(ktv::B2::uploadPartSize));
  for (auto _ : state) {
    const auto started =
        curl.call(account, "b2_start_large_file",
                  {{"bucketId", s.bucketId}, {"fileName", "baseline.bin"}, {"contentType", "b2/x-auto"}});
    const std::string fileId = started.value("fileId", "");
    std::ifstream in(s.file, std::ios::binary);
    for (std::size_t i = 0; i < parts; ++i) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // Asks for a fresh upload URL and token before every part, then posts the part with its
      // 1-based number and its precomputed SHA-1.
      const auto address = curl.call(account, "b2_get_upload_part_url", {{"fileId", fileId}});
      const auto reply =
          curl.post(address.value("uploadUrl", ""),
                    {"Authorization: " + address.value("authorizationToken", ""),
                     "X-Bz-Part-Number: " + std::to_string(i + 1), "X-Bz-Content-Sha1: " + digests[i]},
                    buffer.data(), static_cast<std::size_t>(in.gcount()));
      // The store echoes each part's SHA-1; a reply that is not an object or carries a different
      // digest fails the run.
      if (!reply.is_object() || reply.value("contentSha1", "") != digests[i])
        state.SkipWithError("part failed");
    }
    const auto done =
        curl.call(account, "b2_finish_large_file", {{"fileId", fileId}, {"partSha1Array", digests}});
    if (done.value("fileId", "").empty()) state.SkipWithError("finish failed");
    state.PauseTiming();
    (void)ktv::B2::asyncDelete(fileId).get();
    state.ResumeTiming();
  }
}
KTV_COMPARE(b2_upload_large_baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// dd with fsync of the same size into the store's folder.
void b2_disk_write(benchmark::State& state) {
  auto& s = store();
  const auto target = s.folder / "dd.bin";
  // For example, 256 blocks of 1 MiB; conv=fsync makes dd flush to disk before it exits, so the
  // time includes the disk write.
  const auto command = "dd if=/dev/zero of=" + ktvbench::quoted(target.string()) +
                       " bs=1M count=" + std::to_string(kSize >> 20) + " conv=fsync 2>/dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)ktvbench::commandOutput(command);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 256 MiB divided by the seconds dd took, the disk's write rate for comparison with the
    // store's figure.
    ktvbench::figure("disk_write_mib_per_s", static_cast<double>(kSize >> 20) / seconds);
    std::filesystem::remove(target);
  }
}
BENCHMARK(b2_disk_write)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

/*
 * Tests the KTNet helper layer against the shared loopback servers: text and byte fetches, Basic
 * authorisation values, form and multipart posts, uploads with progress, streamed downloads that
 * report their stages, and remote size lookups. Every call returns a future that the test blocks
 * on. Failures appear as empty optionals, or as a thrown invalid_argument for text that is not a
 * URL, and printed lines are checked through PrintCapture. DownloadRecord collects progress
 * reports from the callback under a mutex and reduces them to the sequence of distinct notes.
 */
#include "net/NetTestSupport.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <ktvantor/net/KTNet.hpp>
#include <ktvantor/platform/Folders.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

using ktv::KTNet;
using ktvtest::NetServers;
namespace fs = std::filesystem;

namespace {

std::string text(const ktv::Data& d) {
  return {d.begin(), d.end()};
}

// Only a 200 with a non-empty UTF-8 body yields text. A 404, a 201, an empty body, invalid UTF-8
// and a refused connection all give nullopt. /redirect/7 is followed to its 7 pattern bytes.
TEST(KTNetGet, AnswersOnlyA200WithAUtf8Body) {
  auto& server = NetServers::get().http;
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {server.url("/bytes/1024"), ktvtest::patternBytes(1024)},
      {server.url("/chunked/5000"), ktvtest::patternBytes(5000)},
      {server.url("/redirect/7"), "abcdefg"},
      {server.url("/status/404"), std::nullopt},
      {server.url("/status/201"), std::nullopt},
      {server.url("/bytes/0"), std::nullopt},
      {server.url("/badutf8"), std::nullopt},
      {NetServers::refusedUrl(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KTNet::get(c.url).get(), c.expected) << c.url;
}

// A transport failure must print a line starting with this fixed prefix, as well as returning
// nothing.
TEST(KTNetGet, TransportErrorsPrintTheFrameworkLine) {
  ktvtest::PrintCapture capture;
  EXPECT_FALSE(KTNet::get(NetServers::refusedUrl()).get());
  EXPECT_TRUE(capture.anyStartsWith("Ooops! Something went wrong: "));
}

// Each pair is given as value then header name. The /headers path answers with lower-cased "name:
// value" lines, which the find calls look for.
TEST(KTNetGet, FieldsBecomeHeaders) {
  auto& server = NetServers::get().http;
  const auto answer = KTNet::get(server.url("/headers"), {{"one", "X-Test"}, {"two", "X-Other"}}).get();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("x-test: one\n"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("x-other: two\n"), std::string::npos) << *answer;
}

TEST(KTNetUser, FieldValueIsBasicBase64OfUserColonPassword) {
  // Value takes the value first and the field name second.
  EXPECT_EQ(KTNet::User("user", "pass").fieldValue(), KTNet::Value("Basic dXNlcjpwYXNz", "Authorization"));
  // An empty password still produces a value, encoded from the user name followed by a colon.
  EXPECT_EQ(KTNet::User("user", "").fieldValue(), KTNet::Value("Basic dXNlcjo=", "Authorization"));
  // A user name containing the byte 0xff, which is not valid UTF-8, yields no value at all.
  EXPECT_FALSE(KTNet::User("bad\xff", "x").fieldValue());
}

// source() returns the body whatever the status, so /auth gives a different answer with and
// without credentials. With a limit of 1, the slow path gives no answer.
TEST(KTNetSource, SendsBasicAuthorisationAndAnswersAnyStatus) {
  auto& server = NetServers::get().http;
  EXPECT_EQ(KTNet::source(server.url("/auth"), KTNet::User{"user", "pass"}).get(), "welcome");
  EXPECT_EQ(KTNet::source(server.url("/auth")).get(), "who are you");
  EXPECT_FALSE(KTNet::source(server.url("/slow/3000"), std::nullopt, 1).get());
}

// The first form takes url, body, value and header name. The capture server keeps the raw body, so
// "a+b&c" can be compared byte for byte.
TEST(KTNetPost, BodiesAndHeadersReachTheServer) {
  auto& server = NetServers::get().http;
  const auto echoed =
      KTNet::post(server.url("/echo"), std::string("a+b&c"), "text/x-one", "Content-Type").get();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(text(*echoed), "a+b&c");

  const auto withFields =
      KTNet::post(server.url("/echo"), std::map<std::string, std::string>{{"Content-Type", "text/x-two"}},
                  "body", 5)
          .get();
  EXPECT_EQ(withFields, "body");

  // The byte-body form takes the data first and the URL second, and reports only success or
  // failure.
  EXPECT_TRUE(KTNet::post(ktv::Data{1, 2, 3}, NetServers::get().capture.url()).get());
  EXPECT_EQ(NetServers::get().last().body, std::string("\1\2\3"));
  EXPECT_FALSE(KTNet::post(ktv::Data{1}, NetServers::refusedUrl()).get());
}

// data() throws invalid_argument for text that cannot be a URL, returns nullopt when the transport
// fails, and returns the body even for a 500.
TEST(KTNetData, InvalidTextUrlThrowsOtherFailuresAreAbsent) {
  EXPECT_THROW(KTNet::data("no url at all").get(), std::invalid_argument);
  EXPECT_FALSE(KTNet::data(NetServers::refusedUrl()).get().has_value());
  EXPECT_EQ(KTNet::data(NetServers::get().http.url("/status/500")).get(),
            ktv::Data({'s', 't', 'a', 't', 'u', 's', ' ', '5', '0', '0'}));
}

// The boundary must be an upper-case version-4 UUID, as the fixed '4' and [89AB] positions in the
// regex require. The quote in the file name becomes %22, and the zero byte in the data passes
// through unchanged.
TEST(KTNetUpload, MultipartBodyIsExactlyAsSpecified) {
  ASSERT_TRUE(
      KTNet::upload(NetServers::get().capture.url(), ktv::Data{'x', 0, 'y'}, "a\"b.txt", "text/plain").get());
  const auto got = NetServers::get().last();
  const auto contentType = got.header("content-type");
  const std::regex form(
      "multipart/form-data; boundary=([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(contentType, m, form)) << contentType;
  // The boundary taken from the header is used to build the exact body expected.
  const std::string b = m[1];
  EXPECT_EQ(got.body, "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.txt\"\r\n"
                          "Content-Type: text/plain\r\n\r\n" +
                          std::string("x\0y", 3) + "\r\n--" + b + "--\r\n");
}

// Progress arrives through a callback, so the fractions are recorded under a mutex. They must
// never decrease and must end at exactly 1.0, and the 300000-byte file must be echoed unchanged.
TEST(KTNetUpload, FilesAreStreamedWithProgressAndCallbacks) {
  auto& server = NetServers::get().http;
  ktvtest::TempDir dir;
  const std::string content = ktvtest::patternBytes(300000);
  ktvtest::writeFile(dir / "photo.jpg", content);

  std::mutex mutex;
  std::vector<double> fractions;
  const auto echoed = KTNet::upload(dir / "photo.jpg", server.url("/echo"), {}, [&](double f) {
                        std::lock_guard lock(mutex);
                        fractions.push_back(f);
                      }).get();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(text(*echoed) == content);
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));

  // uploadJpeg takes the part's file name from the path and labels the part image/jpeg.
  ASSERT_TRUE(KTNet::uploadJpeg(NetServers::get().capture.url(), dir / "photo.jpg").get());
  const auto got = NetServers::get().last();
  EXPECT_TRUE(got.body.find("filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + content +
                            "\r\n--") != std::string::npos);

  // uploadFile reports through a callback, so a promise turns that report into a value the test
  // can wait on; a refused connection must report false.
  std::promise<bool> done;
  KTNet::uploadFile(NetServers::refusedUrl(), dir / "photo.jpg", "image/jpeg",
                    [&](bool ok) { done.set_value(ok); });
  EXPECT_FALSE(done.get_future().get());
}

// percentage() stays 0 while bytesExpected is unknown. overallSpeed is 0 at 999 ms; at 2500 ms,
// 5000 bytes give 2500. Once bytesExpected is 20000, 5000 bytes give 0.25. A copy compares equal
// until its notes differ.
TEST(KTNetDownloadProgress, ComputedValues) {
  const auto start = std::chrono::system_clock::now();
  KTNet::DownloadProgress p("item", start);
  EXPECT_EQ(p.percentage(), 0);  // no length known
  p.bytesDownloaded = 5000;
  EXPECT_EQ(p.percentage(), 0);
  EXPECT_EQ(p.overallSpeed(start + std::chrono::milliseconds(999)), 0);
  EXPECT_EQ(p.overallSpeed(start + std::chrono::milliseconds(2500)), 2500);
  p.bytesExpected = 20000;
  EXPECT_DOUBLE_EQ(p.percentage(), 0.25);
  // A quarter done after 10 s: 30 s to go.
  EXPECT_EQ(p.discorsiveEta(start + std::chrono::seconds(10)), "About 40 seconds...");
  KTNet::DownloadProgress q = p;
  EXPECT_EQ(p, q);
  q.notes = "x";
  EXPECT_FALSE(p == q);
}

// Collects every progress report in arrival order; the mutex guards reports because the callback
// runs outside the test thread.
struct DownloadRecord {
  std::mutex mutex;
  std::vector<KTNet::DownloadProgress> reports;
  KTNet::ProgressCallback callback() {
    // The lambda captures this, so the record must outlive the download that calls it.
    return [this](const KTNet::DownloadProgress& p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
  // Drops reports without notes and merges consecutive repeats. For example, notes A, A, none, B
  // give A, B.
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : reports) {
      if (r.notes && (out.empty() || out.back() != *r.notes)) out.push_back(*r.notes);
    }
    return out;
  }
};

// The file must hold exactly the 200000 pattern bytes, the notes must follow the five listed
// stages in order, and the last report must show the full count and 1.0. Exactly one entry in the
// folder means no extra files are left beside out.bin.
TEST(KTNetDownload, StreamsToTheFileReportingEachStage) {
  auto& server = NetServers::get().http;
  ktvtest::TempDir dir;
  DownloadRecord record;
  const std::string url = server.url("/bytes/200000");
  ASSERT_TRUE(KTNet::download(url, dir / "out.bin", std::nullopt, record.callback()).get());
  EXPECT_EQ(ktvtest::readFile(dir / "out.bin"), ktvtest::patternBytes(200000));
  EXPECT_EQ(record.stages(),
            (std::vector<std::string>{"Checking remote URL: " + url, "Pre-Downloading out.bin",
                                      "Creating Local File...", "Flushing and Finishing...", "Done..."}));
  const auto last = record.reports.back();
  EXPECT_EQ(last.bytesDownloaded, 200000);
  EXPECT_EQ(last.bytesExpected, 200000);
  EXPECT_DOUBLE_EQ(last.percentage(), 1.0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A chunked reply has no known length, so every report shows 0 and the last one has no
// bytesExpected.
TEST(KTNetDownload, WithoutALengthTheSupposedSizeOrNothingIsExpected) {
  auto& server = NetServers::get().http;
  ktvtest::TempDir dir;
  DownloadRecord unknown;
  ASSERT_TRUE(
      KTNet::download(server.url("/chunked/3000"), dir / "a", std::nullopt, unknown.callback()).get());
  for (const auto& r : unknown.reports) EXPECT_EQ(r.percentage(), 0);
  EXPECT_FALSE(unknown.reports.back().bytesExpected);

  DownloadRecord supposed;
  // A supposed size of 6000 is used as the expected length, so 3000 received bytes give 0.5.
  ASSERT_TRUE(KTNet::download(server.url("/chunked/3000"), dir / "b", 6000, supposed.callback()).get());
  EXPECT_DOUBLE_EQ(supposed.reports.back().percentage(), 0.5);
  // A zero-length reply still succeeds and creates an empty file.
  EXPECT_TRUE(KTNet::download(server.url("/bytes/0"), dir / "empty").get());
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
}

// Covers a 500, a /drop/ transfer, a refused connection and an unparsable URL. Each must return
// false, keep the existing "precious" content and leave no other file in the folder. A target
// whose parent folder is missing must also fail.
TEST(KTNetDownload, AFailureLeavesTheFileAlreadyThereUntouched) {
  auto& server = NetServers::get().http;
  ktvtest::TempDir dir;
  const std::vector<std::string> failing = {server.url("/status/500"), server.url("/drop/300000"),
                                            NetServers::refusedUrl(), "::bad::"};
  for (const auto& url : failing) {
    ktvtest::writeFile(dir / "keep.txt", "precious");
    EXPECT_FALSE(KTNet::download(url, dir / "keep.txt").get()) << url;
    EXPECT_EQ(ktvtest::readFile(dir / "keep.txt"), "precious") << url;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << url;
  }
  EXPECT_FALSE(KTNet::download(server.url("/bytes/10"), dir / "missing-folder" / "x").get());
}

// download_old must write the body on success, and on a 404 return false, keep the existing file
// and add nothing beside it.
TEST(KTNetDownload, OldFormRunsCurl) {
  auto& server = NetServers::get().http;
  ktvtest::TempDir dir;
  ASSERT_TRUE(KTNet::download_old(server.url("/bytes/100"), dir / "old.bin").get());
  EXPECT_EQ(ktvtest::readFile(dir / "old.bin"), ktvtest::patternBytes(100));
  ktvtest::writeFile(dir / "old.bin", "kept");
  EXPECT_FALSE(KTNet::download_old(server.url("/status/404"), dir / "old.bin").get());
  EXPECT_EQ(ktvtest::readFile(dir / "old.bin"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The size is reported for both fixed-length and chunked replies. 999 bytes is below the limit and
// gives nothing, as does a 404. The temporary KTSizeOfRemoteItem folder must exist and be empty
// afterwards, because fs::is_empty throws for a missing path.
TEST(KTNetSize, AtLeastOneKilobyteOrNothing) {
  auto& server = NetServers::get().http;
  EXPECT_EQ(KTNet::size(server.url("/bytes/1000")).get(), 1000);
  EXPECT_EQ(KTNet::size(server.url("/chunked/123456")).get(), 123456);
  EXPECT_FALSE(KTNet::size(server.url("/bytes/999")).get());
  EXPECT_FALSE(KTNet::size(server.url("/status/404")).get());
  const fs::path parent = ktv::folders::temporary() / "KTSizeOfRemoteItem";
  EXPECT_TRUE(fs::is_empty(parent));
}

}  // namespace

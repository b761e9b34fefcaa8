/*
 * Exercises the shared HttpSession against the loopback servers from NetServers. It covers
 * overlapping transfers, how transport failures are classified, redirects, request bodies built
 * from several parts, streaming callbacks, the refusal of the synchronous form on the delivery
 * thread, TLS trust set through Config, and HttpHeaders editing. Each test either takes the future
 * from start() and blocks on it, or calls run() to do both in one step.
 */
#include "net/NetTestSupport.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <ktvantor/core/Config.hpp>
#include <ktvantor/net/HttpSession.hpp>

#include <gtest/gtest.h>

#include <future>
#include <vector>

using ktv::HttpError;
using ktv::HttpRequest;
using ktv::HttpSession;
using ktvtest::NetServers;

namespace {

// Blocks the calling test thread on the future from start(), so the asynchronous API reads like a
// plain call that returns the finished response.
ktv::HttpResponse run(HttpRequest request) {
  return HttpSession::shared().start(std::move(request)).get();
}

// Copies the bytes into a std::string so bodies can be compared with patternBytes output and
// string literals.
std::string text(const ktv::Data& d) {
  return {d.begin(), d.end()};
}

// All 40 transfers are queued before any result is read, so they overlap inside the session. Odd i
// uses /bytes/ and even i uses /chunked/, and each asks for its own length 1000+i. For example,
// i=3 requests /bytes/1003, so a body handed to the wrong transfer would have the wrong length and
// fail.
TEST(HttpSession, ManyTransfersAtOnceEachGetTheirOwnBody) {
  auto& server = NetServers::get().http;
  std::vector<std::future<ktv::HttpResponse>> futures;
  for (int i = 0; i < 40; ++i) {
    futures.push_back(HttpSession::shared().start(
        HttpRequest{.url = server.url((i % 2 ? "/bytes/" : "/chunked/") + std::to_string(1000 + i))}));
  }
  for (int i = 0; i < 40; ++i) {
    const auto response = futures[static_cast<std::size_t>(i)].get();
    // ASSERT ends the test at the first transport failure and prints errorText, because the status
    // and body checks after it would mean nothing.
    ASSERT_TRUE(response.transportOk()) << response.errorText;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(text(response.body), ktvtest::patternBytes(1000 + static_cast<std::size_t>(i)));
  }
}

// Each case pairs a request with the HttpError it must produce, and every failure must also carry
// a non-empty errorText.
TEST(HttpSession, TransportFailuresAreClassified) {
  auto& server = NetServers::get().http;
  struct Case {
    HttpRequest request;
    HttpError expected;
  };
  std::vector<Case> cases;
  cases.push_back({{.url = NetServers::refusedUrl()}, HttpError::connectFailed});
  // The reserved .invalid domain never resolves, so this must be reported as hostNotFound rather
  // than connectFailed.
  cases.push_back({{.url = "http://nohost.invalid/"}, HttpError::hostNotFound});
  cases.push_back({{.url = "not a url"}, HttpError::invalidUrl});
  cases.push_back({{.url = "file:///etc/passwd"}, HttpError::invalidUrl});
  // Both the overall timeout and the resource timeout must trip on the delayed path and report
  // timedOut.
  cases.push_back({{.url = server.url("/slow/3000"), .timeout = 1}, HttpError::timedOut});
  cases.push_back({{.url = server.url("/slow/3000"), .resourceTimeout = 0.5}, HttpError::timedOut});
  cases.push_back({{.url = server.url("/drop/100000")}, HttpError::other});
  // The body names a file that does not exist, and this must be reported as localFile rather than
  // as a network error.
  cases.push_back(
      {{.url = server.url("/echo"), .method = "POST", .body = {std::filesystem::path("/no/such/file")}},
       HttpError::localFile});
  for (auto& c : cases) {
    // The URL is copied before the request is moved into run(), so the failure message can still
    // name it.
    const std::string url = c.request.url;
    const auto response = run(std::move(c.request));
    EXPECT_EQ(response.error, c.expected) << url << ": " << response.errorText;
    EXPECT_FALSE(response.errorText.empty()) << url;
  }
}

// The redirect must be followed to a final 200 with 50 pattern bytes, and contentLength must
// describe that final response. A 404, by contrast, is a completed transfer: transportOk() holds,
// and the status and body come from the server.
TEST(HttpSession, RedirectsAreFollowedAndHttpErrorsAreNotTransportErrors) {
  auto& server = NetServers::get().http;
  const auto redirected = run({.url = server.url("/redirect/50")});
  EXPECT_EQ(redirected.status, 200);
  EXPECT_EQ(text(redirected.body), ktvtest::patternBytes(50));
  EXPECT_EQ(redirected.contentLength, 50);

  const auto missing = run({.url = server.url("/status/404")});
  EXPECT_TRUE(missing.transportOk());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(text(missing.body), "status 404");
}

// The body is sent as the concatenation of its parts in the given order: bytes, then the file's
// contents, then bytes. The echo path reports the Content-Type it received as x-content-type.
TEST(HttpSession, BodiesAreSentInOrderFromBytesAndFiles) {
  auto& server = NetServers::get().http;
  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "middle", "-file part-");
  const auto response = run({.url = server.url("/echo"),
                             .method = "PUT",
                             .headers = {{"Content-Type", "text/x-test"}},
                             .body = {ktv::Data{'<'}, dir / "middle", ktv::Data{'>'}}});
  EXPECT_EQ(text(response.body), "<-file part->");
  EXPECT_EQ(response.headers.get("x-content-type"), "text/x-test");
}

// When onData is set, body chunks go to the callback and response.body stays empty. onResponse
// sees the head, including the status.
TEST(HttpSession, StreamedBodiesAreHandedOverAndCanBeStopped) {
  auto& server = NetServers::get().http;
  std::string received;
  long statusSeen = 0;
  const auto whole = run({.url = server.url("/chunked/70000"),
                          .onData =
                              [&](const char* b, std::size_t n) {
                                received.append(b, n);
                                return true;
                              },
                          .onResponse =
                              [&](const ktv::HttpResponseHead& head) {
                                statusSeen = head.status;
                                return true;
                              }});
  EXPECT_TRUE(whole.transportOk());
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(statusSeen, 200);
  EXPECT_EQ(received, ktvtest::patternBytes(70000));

  // onResponse returning false stops the transfer, which must be reported as aborted.
  const auto stopped = run({.url = server.url("/bytes/10"),
                            .onData = [](const char*, std::size_t) { return true; },
                            .onResponse = [](const ktv::HttpResponseHead&) { return false; }});
  EXPECT_EQ(stopped.error, HttpError::aborted);
}

TEST(HttpSession, SynchronousFormIsRefusedOnTheDeliveryThread) {
  auto& server = NetServers::get().http;
  ktvtest::PrintCapture capture;
  // The promise carries both observations out of the completion callback back to the test thread.
  std::promise<std::pair<bool, bool>> seen;
  HttpSession::shared().start({.url = server.url("/bytes/1")}, [&](ktv::HttpResponse&&) {
    const bool onThread = HttpSession::isDeliveryThread();
    // Called from the completion callback; perform() must return no value and print a line
    // beginning with its tag.
    const auto nested = HttpSession::shared().perform({.url = server.url("/bytes/1")}, "Test.nested");
    seen.set_value({onThread, nested.has_value()});
  });
  const auto [onThread, answered] = seen.get_future().get();
  EXPECT_TRUE(onThread);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(capture.anyStartsWith("Test.nested: refused on the HTTP delivery thread"));
  // The test thread is not the delivery thread, so perform() works here: /bytes/3 answers "abc".
  EXPECT_FALSE(HttpSession::isDeliveryThread());
  const auto direct = HttpSession::shared().perform({.url = server.url("/bytes/3")}, "Test.direct");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(text(direct->body), "abc");
}

TEST(HttpSession, TlsIsVerifiedAgainstTheConfiguredCaFile) {
  ktvtest::HttpTestServer tls(ktvtest::HttpTestServer::Scheme::https);
  // With net.caFile unset, the test server's certificate is rejected with HttpError::tls.
  ktv::Config::set("net.caFile", std::nullopt);
  const auto untrusted = run({.url = tls.url("/bytes/5")});
  EXPECT_EQ(untrusted.error, HttpError::tls) << untrusted.errorText;

  ktv::Config::set("net.caFile", ktvtest::HttpTestServer::certificateFile().string());
  const auto trusted = run({.url = tls.url("/bytes/5")});
  // The setting is cleared before the assertions run, so a failed check cannot leave the CA file
  // configured for later tests.
  ktv::Config::set("net.caFile", std::nullopt);
  EXPECT_TRUE(trusted.transportOk()) << trusted.errorText;
  EXPECT_EQ(text(trusted.body), "abcde");
}

// Name matching is case-insensitive. add() joins a new value to an existing field with a comma
// ("a,b"). set() replaces the value but keeps the field's original spelling and position. remove()
// deletes the field, so get() returns nothing.
TEST(HttpHeaders, AddJoinsValuesSetReplacesThem) {
  ktv::HttpHeaders h{{"Content-Type", "a"}, {"X-One", "1"}};
  h.add("content-type", "b");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a,b");
  h.set("Content-Type", "c");
  EXPECT_EQ(h.fields(), (std::vector<ktv::HttpHeaders::Field>{{"Content-Type", "c"}, {"X-One", "1"}}));
  h.remove("x-one");
  EXPECT_FALSE(h.get("X-One"));
}

}  // namespace

/*
 * Tests NetUtilsPost and KTURLParameters. It covers form encoding of single components, how
 * parameter values are printed, form posts checked byte for byte on the capture server,
 * asynchronous and "cuncurrently" posts with their printed trace, refusal of syncPost on the
 * delivery thread, JSON posts and PDF multipart bodies. Callback-based calls are turned into
 * values through promises that the test thread waits on.
 */
#include "net/NetTestSupport.hpp"
#include "support/PrintCapture.hpp"
#include "support/TestEnvironment.hpp"

#include <ktvantor/net/NetUtilsPost.hpp>

#include <gtest/gtest.h>

#include <future>

using ktv::KTParameter;
using ktv::KTURLParameters;
using ktv::NetUtilsPost;
using ktvtest::NetServers;

namespace {

// Unreserved characters, '/' and '?' pass through. Every other byte, including +, &, = and space,
// becomes upper-case %XX; é becomes its two UTF-8 bytes.
TEST(NetUtilsPostEncoding, FormComponentsKeepOnlyTheQuerySetWithoutDelimiters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a%2Bb"},
      {"x&y=z", "x%26y%3Dz"},
      {"path/to?q", "path/to?q"},
      {"AZaz09-._~", "AZaz09-._~"},
      {":#[]@!$'()*,;", "%3A%23%5B%5D%40%21%24%27%28%29%2A%2C%3B"},
      {"a b%", "a%20b%25"},
      {"é", "%C3%A9"},
      {"line\nfeed", "line%0Afeed"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NetUtilsPost::formEncode(in), out) << in;
}

TEST(KTURLParametersTest, PrintedValuesDictionaryAndLogText) {
  KTURLParameters p("http://h/p",
                    {{"s", "text"}, {"i", 42}, {"d", 1.0}, {"f", 0.25}, {"b", true}, {"tiny", 1e-5}});
  // Parameters keep insertion order. 1.0 keeps its ".0", 1e-5 prints as 1e-05 and true prints as
  // "true".
  EXPECT_EQ(NetUtilsPost::formBody(p.parameters), "s=text&i=42&d=1.0&f=0.25&b=true&tiny=1e-05");
  // Adding "z" and "i" grows the list from 6 to 8, so the duplicate "i" is appended, and
  // postParameters() takes the later value 7.
  p.addParameters(std::map<std::string, int>{{"z", 1}, {"i", 7}});
  EXPECT_EQ(p.postParameters().at("i"), "7");
  EXPECT_EQ(p.parameters.size(), 8u);
  EXPECT_EQ(KTURLParameters("u", {{"a", 1}, {"b", "x y"}}).string(), "URL: u\n   a = 1\n   b = x y\n");
  EXPECT_EQ(KTURLParameters("u", std::map<std::string, std::string>{{"k", "v"}}).parameters,
            (std::vector<KTParameter>{{"k", "v"}}));
}

TEST(NetUtilsPostForm, PlusAndAmpersandArriveIntact) {
  const auto answer = NetUtilsPost::syncPost(
      KTURLParameters(NetServers::get().capture.url(), {{"q", "a+b&c=d"}, {"sp ace", "x/y?z"}}));
  EXPECT_EQ(answer, "captured");
  const auto got = NetServers::get().last();
  EXPECT_EQ(got.method, "POST");
  // The raw body shows the encoding, while the params parsed back by the capture server must equal
  // the original values.
  EXPECT_EQ(got.body, "q=a%2Bb%26c%3Dd&sp%20ace=x/y?z");
  EXPECT_EQ(got.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got.params.at("q"), "a+b&c=d");
  EXPECT_EQ(got.params.at("sp ace"), "x/y?z");

  // The map form sends keys in sorted order, so a comes before k.
  EXPECT_EQ(NetUtilsPost::syncPost(NetServers::get().capture.url(), {{"k", "v"}, {"a", "1"}}), "captured");
  EXPECT_EQ(NetServers::get().last().body, "a=1&k=v");
}

TEST(NetUtilsPostForm, AsyncAndConcurrentFormsAnswerAndPrint) {
  auto& server = NetServers::get().http;
  ktvtest::PrintCapture capture;
  std::promise<std::optional<std::string>> answered;
  NetUtilsPost::asyncPost(KTURLParameters(server.url("/echo"), {{"a", 1}}),
                          [&](std::optional<std::string> a) { answered.set_value(std::move(a)); });
  EXPECT_EQ(answered.get_future().get(), "a=1");

  // This form sends both content types joined in one header and asks for JSON through Accept.
  EXPECT_EQ(
      NetUtilsPost::cuncurrentlyAsyncPost(KTURLParameters(NetServers::get().capture.url(), {{"a", 1}})).get(),
      "captured");
  const auto got = NetServers::get().last();
  EXPECT_EQ(got.header("content-type"), "application/x-www-form-urlencoded,application/json");
  EXPECT_EQ(got.header("accept"), "application/json");
  // A refused connection yields nullopt.
  EXPECT_FALSE(NetUtilsPost::cuncurrentlyAsyncPost(KTURLParameters(NetServers::refusedUrl(), {})).get());
  const auto lines = capture.lines();
  const std::vector<std::string> expected = {"NetUtilsPost.cuncurrentlyAsyncPost",
                                             "NetUtilsPost.cuncurrentlyAsyncPost: done",
                                             "NetUtilsPost.cuncurrentlyAsyncPost"};
  // The trace starts with the first call's name, its "done" line and the second call's name. The
  // framework error line falls somewhere in between, and the failed call's "error" line comes
  // last.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), expected);
  EXPECT_TRUE(capture.anyStartsWith("Ooops! Something went wrong: "));
  EXPECT_EQ(lines.back(), "NetUtilsPost.cuncurrentlyAsyncPost: error");
}

TEST(NetUtilsPostForm, SyncPostIsRefusedOnTheDeliveryThread) {
  auto& server = NetServers::get().http;
  ktvtest::PrintCapture capture;
  std::promise<std::optional<std::string>> nested;
  // syncPost is called inside the asyncPost callback, which runs on the delivery thread. It must
  // return nothing and print the refusal line.
  NetUtilsPost::asyncPost(KTURLParameters(server.url("/echo"), {}), [&](std::optional<std::string>) {
    nested.set_value(NetUtilsPost::syncPost(KTURLParameters(server.url("/echo"), {{"x", 1}})));
  });
  EXPECT_FALSE(nested.get_future().get());
  EXPECT_TRUE(capture.anyStartsWith("NetUtilsPost.syncPost: refused on the HTTP delivery thread"));
}

// The body must parse back to the same JSON object with Content-Type application/json. A refused
// connection gives nullopt and prints a line starting "error 1".
TEST(NetUtilsPostJson, PostsJsonAndPrintsErrorOne) {
  ktvtest::PrintCapture capture;
  std::promise<std::optional<std::string>> ok;
  NetUtilsPost::asyncPost(NetServers::get().capture.url(), nlohmann::json{{"a", 1}, {"b", "x"}},
                          [&](std::optional<std::string> a) { ok.set_value(std::move(a)); });
  EXPECT_EQ(ok.get_future().get(), "captured");
  const auto got = NetServers::get().last();
  EXPECT_EQ(nlohmann::json::parse(got.body), (nlohmann::json{{"a", 1}, {"b", "x"}}));
  EXPECT_EQ(got.header("content-type"), "application/json");

  std::promise<std::optional<std::string>> failed;
  NetUtilsPost::asyncPost(NetServers::refusedUrl(), nlohmann::json::object(),
                          [&](std::optional<std::string> a) { failed.set_value(std::move(a)); });
  EXPECT_FALSE(failed.get_future().get());
  EXPECT_TRUE(capture.anyStartsWith("NetUtilsPost.asyncPost: error 1"));
}

TEST(NetUtilsPostPdf, BodyBytesAndFailureText) {
  const ktv::Data pdf = {'%', 'P', 'D', 'F', 0};
  // Field parts come first, in the given order, then the file part with the given name, file name
  // and application/pdf, all separated by boundary B. The zero byte in the data is kept.
  const auto body =
      NetUtilsPost::createBodyForPDF({{"id", "7"}, {"who", "me"}}, "fileToUpload", pdf, "B", "doc.pdf");
  EXPECT_EQ(std::string(body.begin(), body.end()),
            "--B\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n7\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"who\"\r\n\r\nme\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"fileToUpload\"; filename=\"doc.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n" +
                std::string("%PDF\0", 5) + "\r\n--B--\r\n");

  ktvtest::TempDir dir;
  ktvtest::writeFile(dir / "doc.pdf", "%PDF-1.4 x");
  // Blocks on a promise filled by postPDFFile's callback, which always receives a string rather
  // than an optional.
  const auto post = [](const std::filesystem::path& file, const std::string& url) {
    std::promise<std::string> answer;
    NetUtilsPost::postPDFFile(file, url, {{"id", "7"}},
                              [&](std::string a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  };
  EXPECT_EQ(post(dir / "doc.pdf", NetServers::get().capture.url()), "captured");
  const auto got = NetServers::get().last();
  EXPECT_NE(got.body.find("name=\"fileToUpload\"; filename=\"doc.pdf\"\r\nContent-Type: "
                          "application/pdf\r\n\r\n%PDF-1.4 x\r\n"),
            std::string::npos);
  // A missing file is answered with this fixed text, while a refused connection is answered with
  // pdfFailureText.
  EXPECT_EQ(post(dir / "missing.pdf", NetServers::get().capture.url()),
            "\"response\": \"99\",\n\"message\": \"Errore di comunicazione con il server\"");
  EXPECT_EQ(post(dir / "doc.pdf", NetServers::refusedUrl()), NetUtilsPost::pdfFailureText);
}

}  // namespace

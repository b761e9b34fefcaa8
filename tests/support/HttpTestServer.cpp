/*
 * Implements the loopback test server: route handlers generated from the request path, a
 * self-signed certificate made once with openssl for HTTPS, and a background thread running the
 * listen loop. A shared stop flag lets slow responses end early when the server is destroyed.
 */
#include "support/HttpTestServer.hpp"

#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace ktvtest {

namespace fs = std::filesystem;

// Byte i is 'a' + i % 26, so 28 bytes run a through z and then "ab".
std::string patternBytes(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

namespace {

fs::path tlsFolder() {
  return temporaryHome() / "loopback-tls";
}

// The flag is shared by pointer so the slow-response lambdas can keep their own copy and still see
// the destructor's store.
void addRoutes(httplib::Server& s, const std::shared_ptr<std::atomic<bool>>& stopping) {
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("status " + std::string(req.matches[1]), "text/plain");
  });
  s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(patternBytes(std::stoul(req.matches[1])), "application/octet-stream");
  });
  s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The body lives in a shared_ptr because the provider is called repeatedly after the handler
    // has returned.
    auto body = std::make_shared<std::string>(patternBytes(std::stoul(req.matches[1])));
    res.set_chunked_content_provider(
        "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body->size()) {
            // At most 1000 bytes per call: for a 2500-byte body the chunks are 1000, 1000 and 500,
            // and then done().
            const std::size_t n = std::min<std::size_t>(1000, body->size() - offset);
            sink.write(body->data() + offset, n);
          } else {
            sink.done();
          }
          return true;
        });
  });
  s.Get(R"(/slow/(\d+))", [stopping](const httplib::Request& req, httplib::Response& res) {
    const auto ms = std::stoi(req.matches[1]);
    res.set_chunked_content_provider(
        "text/plain", [stopping, ms](std::size_t offset, httplib::DataSink& sink) {
          // After "late" has been written the offset is past zero, so the next call ends the
          // stream.
          if (offset > 0) {
            sink.done();
            return true;
          }
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
          // Sleeps in 10 ms steps and stops waiting as soon as the destructor sets the flag, so
          // joining the thread does not wait out the full delay.
          while (std::chrono::steady_clock::now() < until && !stopping->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          sink.write("late", 4);
          return true;
        });
  });
  s.Get(R"(/drop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t n = std::stoul(req.matches[1]);
    res.set_content_provider(n, "application/octet-stream",
                             [n](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // For n = 10, the first call writes 5 bytes and the next call, at
                               // offset 5, returns false. For n = 1, half is 0, so nothing is sent
                               // at all.
                               if (offset >= n / 2) return false;  // closes the connection mid-body
                               const std::string half = patternBytes(n / 2);
                               sink.write(half.data(), half.size());
                               return true;
                             });
  });
  s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/bytes/" + std::string(req.matches[1]), 302);
  });
  s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Basic dXNlcjpwYXNz") {
      res.set_content("welcome", "text/plain");
    } else {
      res.status = 401;
      res.set_content("who are you", "text/plain");
    }
  });
  s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
    std::string out;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      // The cast to unsigned char keeps tolower defined for bytes above 127.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += lower + ": " + value + "\n";
    }
    res.set_content(out, "text/plain");
  });
  s.Get("/badutf8", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("ok\xff\xfe", 4), "application/octet-stream");
  });
  const auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
    res.set_content(req.body, "application/octet-stream");
  };
  s.Post("/echo", echo);
  s.Put("/echo", echo);
}

}  // namespace

const fs::path& HttpTestServer::certificateFile() {
  static const fs::path cert = [] {
    const fs::path folder = tlsFolder();
    fs::create_directories(folder);
    const auto result =
        runProgram("/usr/bin/openssl",
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", (folder / "key.pem").string(), "-out", (folder / "cert.pem").string(), "-days",
                    "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (result.exitCode != 0)
      throw std::runtime_error("openssl could not make a certificate: " + result.output);
    return folder / "cert.pem";
  }();
  return cert;
}

HttpTestServer::HttpTestServer(Scheme scheme)
    : scheme_(scheme == Scheme::https ? "https" : "http"),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  if (scheme == Scheme::https) {
    // The private key is read from key.pem beside the certificate, where openssl wrote it.
    const auto cert = certificateFile();
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), (cert.parent_path() / "key.pem").c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_tcp_nodelay(true);
  addRoutes(*server_, stopping_);
  // Binding happens on the constructing thread so port() is valid on return; only the blocking
  // accept loop runs on the worker thread.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the loopback HTTP server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

HttpTestServer::~HttpTestServer() {
  // The flag is set before stop() so a /slow response in progress finishes quickly and the join
  // does not wait on it.
  stopping_->store(true);
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpTestServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace ktvtest

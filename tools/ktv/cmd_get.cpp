// ktv get: fetches a URL through the framework's HTTP session and prints the body.
//
//   ktv get URL [-H 'Field: value']...
//
// The body goes to standard output byte for byte. A transport error or a status other than 200
// prints "ktv get: URL: reason" on standard error; the exit status is then 1.
#include "Command.hpp"

#include "ktvantor/net/HttpSession.hpp"

#include <iostream>
#include <memory>

namespace {

struct GetOptions {
  std::string url;
  std::vector<std::string> headers;
};

void run(const GetOptions& o) {
  ktv::HttpRequest request{.url = o.url};
  for (const auto& h : o.headers) {
    const auto colon = h.find(':');
    if (colon == std::string::npos || colon == 0) {
      std::cerr << "ktv get: " << h << ": a header is 'Field: value'\n";
      throw CLI::RuntimeError(1);
    }
    const auto value = h.find_first_not_of(' ', colon + 1);
    request.headers.add(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
  }
  const auto response = ktv::HttpSession::shared().perform(std::move(request), "ktv get");
  if (!response || !response->transportOk()) {
    std::cerr << "ktv get: " << o.url << ": " << (response ? response->errorText : "not sent") << '\n';
    throw CLI::RuntimeError(1);
  }
  if (response->status != 200) {
    std::cerr << "ktv get: " << o.url << ": HTTP status " << response->status << '\n';
    throw CLI::RuntimeError(1);
  }
  std::cout.write(reinterpret_cast<const char*>(response->body.data()),
                  static_cast<std::streamsize>(response->body.size()));
  std::cout.flush();
}

void setupGet(CLI::App& app) {
  auto options = std::make_shared<GetOptions>();
  auto* cmd = app.add_subcommand("get", "Fetch a URL and print its body (exit 1 unless the status is 200)");
  cmd->add_option("URL", options->url, "http or https URL")->required();
  cmd->add_option("-H,--header", options->headers, "a header to send, 'Field: value' (repeatable)");
  cmd->callback([options] { run(*options); });
}

}  // namespace

KTV_COMMAND("get", setupGet);

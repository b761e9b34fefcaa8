// A real FTP server on 127.0.0.1 for the tests: pyftpdlib run by /usr/bin/python3 in a child
// process, on a free port, serving a temporary root folder to one account. The child is ended by
// its process id when the object goes.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>

namespace ktvtest {

class FtpTestServer {
 public:
  // `user` / `password` is the account; its home is root(). A non-zero `throttle` limits data
  // transfers to that many bytes per second in each direction.
  explicit FtpTestServer(std::string user = "tester", std::string password = "s3cret pass", int throttle = 0);
  ~FtpTestServer();
  FtpTestServer(const FtpTestServer&) = delete;
  FtpTestServer& operator=(const FtpTestServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "127.0.0.1:<port>": the server text VexUp and UINetUtils take.
  [[nodiscard]] std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::string& user() const { return user_; }
  [[nodiscard]] const std::string& password() const { return password_; }

 private:
  std::string user_;
  std::string password_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ktvtest

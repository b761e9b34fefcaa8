/*
 * Builds a disposable PostgreSQL cluster. start() finds the server programs, makes a fresh folder
 * and runs initdb in it, as an unprivileged user when this process is root. launch() then starts
 * postgres on a port from freePort() and polls it with PQping until it answers. restart() and the
 * destructor first stop the server with SIGINT and wait for its exit. launch() depends on bin_,
 * folder_, port_ and asUser_ being set by start() beforehand.
 */
#include "testing/TemporaryPostgres.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace ktvsvc::testing {

namespace {

// The newest installed server's bin folder ($KTV_PG_BINDIR first), or empty.
fs::path serverBinaries() {
  // The variable is used only when an initdb exists in that folder; otherwise the scan below runs.
  if (const char* dir = std::getenv("KTV_PG_BINDIR"); dir && fs::exists(fs::path(dir) / "initdb")) return dir;
  fs::path best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    // A folder named "16" gives 16; a non-numeric name gives 0, which still beats the starting -1
    // when its bin folder is complete.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && fs::exists(bin / "initdb") && fs::exists(bin / "postgres")) {
      best = bin;
      bestVersion = version;
    }
  }
  return best;
}

int freePort() {
  // Binding port 0 makes the kernel pick a free loopback port, which is read back with
  // getsockname; 0 is returned when any step fails.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::unique_ptr<TemporaryPostgres> TemporaryPostgres::start(std::string& error) {
  std::unique_ptr<TemporaryPostgres> pg(new TemporaryPostgres());
  pg->bin_ = serverBinaries();
  if (pg->bin_.empty()) {
    error = "PostgreSQL server programs not found";
    return nullptr;
  }
  std::string folder = "/tmp/ktv-pg-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, which is why the buffer is passed through data().
  if (::mkdtemp(folder.data()) == nullptr) {
    error = "cannot create a temporary folder";
    return nullptr;
  }
  pg->folder_ = folder;
  // PostgreSQL refuses to run as root, so the folder is handed to another user and that user's ids
  // are kept in asUser_ for both initdb and the server.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) user = ::getpwnam("nobody");
    if (user == nullptr || ::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) {
      error = "no unprivileged user to run PostgreSQL as";
      return nullptr;
    }
    pg->asUser_.uid = user->pw_uid;
    pg->asUser_.gid = user->pw_gid;
  }
  ChildOptions setup = pg->asUser_;
  setup.outputFile = pg->folder_ / "initdb.log";
  auto initdb = ChildProcess::start((pg->bin_ / "initdb").string(),
                                    {"-D", (pg->folder_ / "data").string(), "-U", "ktv", "-A", "trust", "-E",
                                     "UTF8", "--locale=C", "--no-sync"},
                                    setup);
  if (!initdb || initdb->wait() != 0) {
    error = "initdb failed (see " + (pg->folder_ / "initdb.log").string() + ")";
    // Clearing folder_ stops the destructor, which runs when pg is dropped, from deleting the log;
    // earlier failures leave folder_ set, so the folder is removed.
    pg->folder_.clear();  // kept for reading
    return nullptr;
  }
  pg->port_ = freePort();
  if (!pg->launch(error)) return nullptr;
  return pg;
}

bool TemporaryPostgres::launch(std::string& error) {
  ChildOptions options = asUser_;
  options.outputFile = folder_ / "server.log";
  server_ = ChildProcess::start(
      (bin_ / "postgres").string(),
      {"-D", (folder_ / "data").string(), "-h", "127.0.0.1", "-p", std::to_string(port_), "-k",
       folder_.string(), "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "max_connections=200"},
      options);
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=ktv dbname=postgres";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop also ends at once when the server could not be started; otherwise it pings every 50
  // ms for up to 30 seconds.
  while (server_ && std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = "PostgreSQL did not start (see " + (folder_ / "server.log").string() + ")";
  return false;
}

bool TemporaryPostgres::restart(std::string& error) {
  // SIGINT is PostgreSQL's fast shutdown, and stop() waits for the exit, so the port is free again
  // before launch() binds it.
  if (server_) server_->stop(SIGINT);
  server_.reset();
  return launch(error);
}

TemporaryPostgres::~TemporaryPostgres() {
  if (server_) server_->stop(SIGINT);
  // The server is gone before its data folder is deleted; the error_code form of remove_all keeps
  // the destructor from throwing.
  server_.reset();
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

std::string TemporaryPostgres::uri() const {
  return "postgresql://ktv@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

}  // namespace ktvsvc::testing

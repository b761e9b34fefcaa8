// One service of `ktv-services` (the table service today; a message service and an object store
// can sit beside it): it installs its routes on the shared HTTP server and names the settings a
// client needs to reach it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace ktvsvc {

class ServiceModule {
 public:
  virtual ~ServiceModule() = default;
  // A short name for logs ("table").
  [[nodiscard]] virtual std::string name() const = 0;
  // Adds the module's routes. Handlers run on the server's worker threads, several at once, and
  // read at most `bodyLimit` bytes of a request body.
  virtual void install(httplib::Server& server, std::size_t bodyLimit) = 0;
  // Lines "key = value" a client needs, given the service's base address; never a secret.
  [[nodiscard]] virtual std::vector<std::string> clientSettings(const std::string& host, int port,
                                                                bool tls) const = 0;
  // A line describing where the module keeps its data.
  [[nodiscard]] virtual std::string storage() const = 0;
};

}  // namespace ktvsvc

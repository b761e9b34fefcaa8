/*
 * Starts one store service for the whole test program on first use and lets tests point clients at
 * it and change its injected failures. shared() writes an empty failure setting to a config file,
 * then launches the service with the account, the table secret, the part sizes and that file's
 * path in its environment. setFaults rewrites the file, and configureClients copies the address
 * and credentials into ktv::Config.
 */
#include "ObjectStoreProcess.hpp"

#include "ktvantor/core/Config.hpp"

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace ktvtest {

ObjectStoreProcess& ObjectStoreProcess::shared() {
  // The instance is made with new and never deleted, so it lives until the process exits. If the
  // start throws, the static is left uninitialized and the next call tries again.
  static ObjectStoreProcess* store = [] {
    auto* s = new ObjectStoreProcess();
    const auto folder = temporaryHome() / "object-store";
    std::filesystem::create_directories(folder);
    s->configFile_ = folder / "config";
    s->setFaults("");
    std::string error;
    s->service_ = ktvsvc::testing::ServiceProcess::start(
        KTV_SERVICES_PATH, {"--data", (folder / "data").string(), "--no-access-log"}, kTableSecret, error,
        {std::string("KTV_B2_ACCOUNT_ID=") + kAccountId, std::string("KTV_B2_APPLICATION_KEY=") + kKey,
         "KTV_OBJECTS_MIN_PART_SIZE=" + std::to_string(kMinimumPartSize),
         "KTV_OBJECTS_RECOMMENDED_PART_SIZE=" + std::to_string(kRecommendedPartSize),
         "KTV_CONFIG_FILE=" + s->configFile_.string()});
    // The service's error text becomes the exception message.
    if (!s->service_) throw std::runtime_error(error);
    return s;
  }();
  return *store;
}

void ObjectStoreProcess::configureClients() {
  // Clears failures first, so a test does not inherit those set by an earlier one.
  setFaults("");
  ktv::Config::set("b2.api-url", url());
  ktv::Config::set("b2.account-id", kAccountId);
  ktv::Config::set("b2.application-key", kKey);
  ktv::Config::set("gpdb.host", "127.0.0.1");
  ktv::Config::set("gpdb.port", std::to_string(port()));
  ktv::Config::set("gpdb.secret", kTableSecret);
  ktv::Config::set("gpdb.nonsecure", "true");
}

void ObjectStoreProcess::setFaults(const std::string& faults) {
  const auto temporary = configFile_.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "objects.faults = " << faults << "\n";
  }
  std::filesystem::rename(temporary, configFile_);
}

}  // namespace ktvtest

// `ktv services`: the table service in the foreground, over HTTPS, and its refusal to run
// without the shared secret.
#include "support/RunTool.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/ServiceProcess.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

namespace {

// This secret must never appear in the service's output. Both tests check for it.
constexpr const char* kSecret = "zxcvbnmasdfghjklqw";

class KtvServices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ktvtest::toolPath().empty()) GTEST_SKIP() << "ktv was not built";
  }
};

TEST_F(KtvServices, ServesHttpsAndNeverPrintsTheSecret) {
  ktvtest::TempDir dir;
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // Makes a one-day self-signed certificate for 127.0.0.1. -nodes leaves the key unencrypted, so
  // the service can load it without a passphrase.
  const auto made =
      ktvtest::runProgram("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                               key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  std::string error;
  auto service = ktvsvc::testing::ServiceProcess::start(
      ktvtest::toolPath(),
      {"services", "--tls-cert", cert, "--tls-key", key, "--data", (dir / "data").string()}, kSecret, error);
  ASSERT_TRUE(service) << error;

  httplib::SSLClient client("127.0.0.1", service->port());
  // The certificate is self-signed, so verification would fail.
  client.enable_server_certificate_verification(false);
  // A select with an empty condition, signed over the secret alone.
  const std::string validation = "YWJmMjFjZTcwNjhmZGNkYzQzNTMwZmI1ZTZiYjI0ZmU";
  // The trailing %3D is a URL-encoded '=' that completes the validation value. The table is new,
  // so the select returns an empty JSON array.
  auto result = client.Post(
      "/gpdb/gpdb.php",
      "action=select&appId=a&userId=u&table=t&dbtable=d&condition=&validation=" + validation + "%3D",
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "[]");

  // An interrupt must end the service cleanly, with status 0.
  EXPECT_EQ(service->stop(SIGINT), 0);
  const auto output = service->output();
  EXPECT_NE(output.find("listening on https://127.0.0.1:"), std::string::npos) << output;
  EXPECT_NE(output.find("gpdb.nonsecure = false"), std::string::npos) << output;
  // A status code surrounded by spaces marks the single access-log line for the request above.
  EXPECT_NE(output.find(" 200 "), std::string::npos) << "one access-log line: " << output;
  EXPECT_EQ(output.find(kSecret), std::string::npos);
  EXPECT_EQ(output.find(validation), std::string::npos) << "the log holds no parameter";
}

TEST_F(KtvServices, RefusesToStartWithoutAGoodSecret) {
  ktvtest::TempDir dir;
  // With no KTV_GPDB_SECRET set, the service refuses to start with status 1 and names the
  // gpdb.secret setting. Port 0 avoids any fixed port.
  const auto missing = ktvtest::runTool({"services", "--port", "0", "--data", dir.path().string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("gpdb.secret"), std::string::npos) << missing.output;

  ::setenv("KTV_GPDB_SECRET", "Short-Secret", 1);
  const auto bad = ktvtest::runTool({"services", "--port", "0", "--data", dir.path().string()});
  ::unsetenv("KTV_GPDB_SECRET");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.output.find("Short-Secret"), std::string::npos) << bad.output;
}

}  // namespace

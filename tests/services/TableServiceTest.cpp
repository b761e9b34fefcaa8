// The table service as a client sees it: the real `ktv-services` process on 127.0.0.1, on SQLite
// and on a throwaway PostgreSQL cluster, spoken to with plain HTTP form posts.
#include "ktvantor/gpdb/GPDBWire.hpp"
#include "ktvantor/text/Base64.hpp"
#include "support/TestEnvironment.hpp"
#include "testing/Backends.hpp"
#include "testing/Form.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using json = nlohmann::ordered_json;
using Params = std::vector<std::pair<std::string, std::string>>;

// The service is started with this secret, and every client signature is made with it. A signature
// made with any other secret must be refused.
constexpr const char* kSecret = "abcdefghijklmnopqr";
const std::string kFields(ktv::gpdb::kInsertFields);

// Every request carries these four values. Rows are visible only inside the scope that wrote them.
struct Scope {
  std::string dbtable, table, app, user;
};

std::string formEncode(const Params& params) {
  return ktvsvc::testing::formBody(params);
}

// Status 0 means no HTTP answer arrived. The body is parsed with exceptions off, so a non-JSON
// answer becomes a discarded value instead of a throw.
struct Reply {
  int status = 0;
  json body;
};

// Parameterized by backend name. Each test body writes into its own dbtable, taken from the test
// name, so tests never see each other's rows.
class TableService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string error;
    bool skip = false;
    // backend() reports through error and skip. When skip is set, PostgreSQL is unavailable and
    // the test is skipped instead of failed.
    auto* b = ktvsvc::testing::backend(GetParam(), ktvtest::temporaryHome() / "services-sqlite", kSecret,
                                       error, skip);
    if (skip) GTEST_SKIP() << "no PostgreSQL: " << error;
    ASSERT_TRUE(b) << error;
    backend_ = b;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterized test's name is "Name/param", e.g.
    // "KeepsApplicationsUsersAndTablesApart/sqlite". Cutting at '/' leaves just the name; the two
    // runs still differ because they use different backends.
    scope_ = {std::string(info->name()).substr(0, std::string(info->name()).find('/')), "T", "app", "user"};
  }

  // Backends are shared across tests and stopped once, after the last one.
  static void TearDownTestSuite() { ktvsvc::testing::stopBackends(); }

  // A fresh client for each call. A transport failure returns the default Reply (status 0).
  Reply post(const Params& params) {
    httplib::Client client("127.0.0.1", backend_->service->port());
    auto result = client.Post("/gpdb/gpdb.php", formEncode(params), "application/x-www-form-urlencoded");
    if (!result) return {};
    return {result->status, json::parse(result->body, nullptr, false)};
  }

  static Params common(const Scope& s, const std::string& action) {
    return {
        {"action", action}, {"appId", s.app}, {"userId", s.user}, {"table", s.table}, {"dbtable", s.dbtable}};
  }

  // The condition travels base64-encoded but is signed in plain text.
  Reply select(const Scope& s, const std::string& condition) {
    auto p = common(s, "select");
    p.emplace_back("condition", ktv::base64Encode(condition));
    p.emplace_back("validation", ktv::gpdb::validation(condition, kSecret));
    return post(p);
  }
  // Insert signs the base64 form of the values. Signing the plain values text is refused, as
  // RefusesMissingOrWrongSignatures shows.
  Reply insert(const Scope& s, const ktv::gpdb::RowValues& row) {
    const auto values = ktv::base64Encode(ktv::gpdb::valuesText(row));
    auto p = common(s, "insert");
    p.emplace_back("fields", ktv::base64Encode(kFields));
    p.emplace_back("values", values);
    p.emplace_back("validation", ktv::gpdb::validation(values, kSecret));
    return post(p);
  }
  // Update signs the condition and the set string concatenated. Signing the condition alone is
  // refused.
  Reply update(const Scope& s, const std::string& condition, const std::string& set) {
    auto p = common(s, "update");
    p.emplace_back("condition", ktv::base64Encode(condition));
    p.emplace_back("updateString", ktv::base64Encode(set));
    p.emplace_back("validation", ktv::gpdb::validation(condition + set, kSecret));
    return post(p);
  }
  Reply remove(const Scope& s, const std::string& condition) {
    auto p = common(s, "delete");
    p.emplace_back("condition", ktv::base64Encode(condition));
    p.emplace_back("validation", ktv::gpdb::validation(condition, kSecret));
    return post(p);
  }
  // Collects the ID of each returned row, in the order the service answered. at() throws if a row
  // has no ID.
  std::vector<std::string> ids(const Scope& s, const std::string& condition = "") {
    std::vector<std::string> out;
    for (const auto& row : select(s, condition).body) out.push_back(row.at("ID"));
    return out;
  }

  // Only id, str[0] and num[0] are set; every other column keeps its RowValues default.
  static ktv::gpdb::RowValues row(const std::string& id, const std::string& str0 = "",
                                  std::int64_t num0 = 0) {
    ktv::gpdb::RowValues r;
    r.id = id;
    r.str[0] = str0;
    r.num[0] = num0;
    return r;
  }

  // A plain TCP connection to the service, for requests written byte by byte.
  int connectRaw() const {
    // Returns -1 when the connection fails, after closing the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(backend_->service->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  ktvsvc::testing::Backend* backend_ = nullptr;
  Scope scope_;
};

// The texts mix quotes, commas, parentheses, SQL-shaped text, LIKE wildcards, a backslash, a
// newline and non-ASCII characters. META64 is 100,000 characters before encoding.
TEST_P(TableService, StoresAndReadsBackEveryCharacter) {
  ktv::gpdb::RowValues r;
  r.id = "id-1";
  r.str = {"it's 'quoted'", "a, b (c) = d", "' or 1=1 --", "; drop table gpdb_rows; --",
           "100% _x_ \\ \n é 日本"};
  r.num = {-5, 0, 9'000'000'000};
  r.meta64 = ktv::base64Encode(std::string(100'000, 'm'));
  r.url = "https://example.invalid/a?b=c&d='e'";
  r.date0 = 1'700'000'000;
  r.username = "bob";
  r.password = "digest";
  // A successful write answers with an empty JSON array.
  ASSERT_EQ(insert(scope_, r).body, json::array());

  const auto reply = select(scope_, "ID='id-1' ");
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body.size(), 1u);
  const auto& got = reply.body[0];
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order received, so this checks the column order of the reply.
  for (const auto& [key, value] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"APPIDF", "USERIDF", "TABLEF", "ID", "STR0", "STR1", "STR2",
                                            "STR3", "STR4", "NUM0", "NUM1", "NUM2", "URL", "DATE0", "META64",
                                            "VALID", "U", "P"}));
  EXPECT_EQ(got["APPIDF"], "app");
  EXPECT_EQ(got["TABLEF"], "T");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got["STR" + std::to_string(i)], r.str[i]);
  // Numbers come back as JSON strings, not JSON numbers.
  EXPECT_EQ(got["NUM0"], "-5");
  EXPECT_EQ(got["NUM2"], "9000000000");
  EXPECT_EQ(got["DATE0"], "1700000000");
  EXPECT_EQ(got["META64"], r.meta64);
  EXPECT_EQ(got["URL"], r.url);
  // The service computes VALID itself, and it must equal the client's own digest of the same scope
  // and row.
  EXPECT_EQ(got["VALID"], ktv::gpdb::rowDigest("app", "user", r));

  // Every stored text matches itself in a condition.
  for (std::size_t i = 0; i < 5; ++i) {
    // quoted() doubles single quotes so each text can be written back as a literal. The comparison
    // is =, so the % and _ in STR4 match only themselves.
    EXPECT_EQ(ids(scope_, "STR" + std::to_string(i) + "='" + ktv::gpdb::quoted(r.str[i]) + "' "),
              std::vector<std::string>{"id-1"})
        << r.str[i];
  }
}

TEST_P(TableService, KeepsApplicationsUsersAndTablesApart) {
  ASSERT_EQ(insert(scope_, row("mine", "x")).body, json::array());
  // Each scope differs from scope_ in exactly one of its four values.
  const Scope others[] = {{scope_.dbtable + "2", "T", "app", "user"},
                          {scope_.dbtable, "T2", "app", "user"},
                          {scope_.dbtable, "T", "app2", "user"},
                          {scope_.dbtable, "T", "app", "user2"}};
  for (const auto& other : others) {
    EXPECT_EQ(select(other, "").body, json::array());
    // Updates and deletes from another scope answer like a match of nothing; the final select
    // shows the row unchanged.
    EXPECT_EQ(update(other, "", "STR0='stolen'").body, json::array());
    EXPECT_EQ(remove(other, "").body, json::array());
  }
  const auto mine = select(scope_, "").body;
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["STR0"], "x");
}

TEST_P(TableService, ConditionsCarryingSqlAreRefusedOrMatchNothing) {
  ASSERT_EQ(insert(scope_, row("a", "one")).body, json::array());
  ASSERT_EQ(insert(scope_, row("b", "two")).body, json::array());
  // Each condition must either be refused with 400 and [{"error":1,"sql":<text>}], or match no
  // row. A delete with it must not cause a 500, and both rows must survive.
  for (const std::string condition : {"ID='x' or 1=1 --", "ID='' or 1=1 --'", "ID='x'; drop table gpdb_rows",
                                      "ID='x' union select * from gpdb_rows", "ID=''' or ''1''=''1'",
                                      "STR0='x' /* */", "ID='a' or app_id<>'app'"}) {
    const auto reply = select(scope_, condition);
    if (reply.status == 200) {
      EXPECT_EQ(reply.body, json::array()) << condition;
    } else {
      EXPECT_EQ(reply.status, 400) << condition;
      ASSERT_TRUE(reply.body.is_array() && reply.body.size() == 1) << condition;
      EXPECT_EQ(reply.body[0]["error"], 1);
      EXPECT_TRUE(reply.body[0]["sql"].is_string());
    }
    EXPECT_NE(remove(scope_, condition).status, 500) << condition;
  }
  EXPECT_EQ(ids(scope_), (std::vector<std::string>{"a", "b"}));
}

TEST_P(TableService, RefusesMissingOrWrongSignatures) {
  ASSERT_EQ(insert(scope_, row("kept", "v")).body, json::array());
  const std::string condition = "ID='kept' ";
  // A signature over the right condition, made with a different secret.
  const std::string wrong = ktv::gpdb::validation(condition, "zzzzzzzzzzzzzzzzzz");
  const auto values = ktv::base64Encode(ktv::gpdb::valuesText(row("new")));
  std::vector<Params> requests;
  for (const char* action : {"select", "delete"}) {
    auto p = common(scope_, action);
    p.emplace_back("condition", ktv::base64Encode(condition));
    // Pushing before and after adding the signature yields two requests per action: one unsigned
    // and one wrongly signed.
    requests.push_back(p);  // missing
    p.emplace_back("validation", wrong);
    requests.push_back(p);
  }
  auto up = common(scope_, "update");
  up.emplace_back("condition", ktv::base64Encode(condition));
  up.emplace_back("updateString", ktv::base64Encode("STR0='changed'"));
  requests.push_back(up);                                                    // updates are signed too
  up.emplace_back("validation", ktv::gpdb::validation(condition, kSecret));  // over the condition alone
  requests.push_back(up);
  auto in = common(scope_, "insert");
  in.emplace_back("fields", ktv::base64Encode(kFields));
  in.emplace_back("values", values);
  // Signed over the plain values text instead of the base64 form that is sent.
  in.emplace_back("validation",
                  ktv::gpdb::validation(ktv::gpdb::valuesText(row("new")), kSecret));  // not base64
  requests.push_back(in);
  for (const auto& request : requests) {
    const auto reply = post(request);
    // request[0].second is the action, so a failure names the request.
    EXPECT_EQ(reply.status, 403) << request[0].second;
    EXPECT_EQ(reply.body, json::parse(R"([{"error":2,"sql":"validation refused"}])"));
  }
  const auto rows = select(scope_, "").body;
  ASSERT_EQ(rows.size(), 1u);
  // No refused request changed the stored row.
  EXPECT_EQ(rows[0]["STR0"], "v");
}

TEST_P(TableService, UpdatesDeletesAndDistinctFollowTheCondition) {
  ASSERT_EQ(insert(scope_, row("a", "u", 100)).body, json::array());
  ASSERT_EQ(insert(scope_, row("b", "u", 2'000'000'000)).body, json::array());
  ASSERT_EQ(insert(scope_, row("c", "w", 5)).body, json::array());
  // Identifiers are not unique, so "c" now has two rows.
  ASSERT_EQ(insert(scope_, row("c", "dup", 6)).body, json::array());  // identifiers are not unique

  // Only "a" passes. Its 100 + 0 is below 1700000000, b's 2,000,000,000 is not, and c's STR0 is
  // "w".
  EXPECT_EQ(ids(scope_, "STR0='u' and (NUM0+NUM1<1700000000)"), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(scope_, "ID='c' "), (std::vector<std::string>{"c", "c"}));
  // "b" passes through NUM0 >= 2000000000, and the second "c" through STR0 'dup' matching 'd%'.
  EXPECT_EQ(ids(scope_, "STR0 like 'd%' or NUM0 >= 2000000000"), (std::vector<std::string>{"b", "c"}));

  // Hits a and b, whose STR0 is 'u'. Their NUM1 goes from 0 to 7, which is why NUM1=7 then finds
  // exactly two rows.
  ASSERT_EQ(update(scope_, "STR0='u' ", "STR1='it''s', NUM1=NUM1+7, DATE1=42").body, json::array());
  const auto updated = select(scope_, "NUM1=7").body;
  ASSERT_EQ(updated.size(), 2u);
  for (const auto& r : updated) {
    EXPECT_EQ(r["STR1"], "it's");
    EXPECT_EQ(r["DATE1"], "42");
    // Rebuilds the expected row to recompute the digest, so VALID must be refreshed by the update.
    auto values = row(r["ID"], "u", std::stoll(r["NUM0"].get<std::string>()));
    values.str[1] = "it's";
    values.num[1] = 7;
    values.date1 = 42;
    EXPECT_EQ(r["VALID"], ktv::gpdb::rowDigest("app", "user", values)) << "VALID follows the update";
  }

  // selectDistinct takes only fieldId, with no condition or signature. STR0 answers its three
  // distinct texts sorted; NUM0 has four distinct values (100, 2000000000, 5, 6); P is refused.
  auto distinct = common(scope_, "selectDistinct");
  distinct.emplace_back("fieldId", "STR0");
  EXPECT_EQ(post(distinct).body, json::parse(R"(["dup","u","w"])"));
  distinct.back().second = "NUM0";
  EXPECT_EQ(post(distinct).body.size(), 4u);
  distinct.back().second = "P";
  EXPECT_EQ(post(distinct).status, 400);

  ASSERT_EQ(remove(scope_, "ID='c' ").body, json::array());
  EXPECT_EQ(ids(scope_), (std::vector<std::string>{"a", "b"}));
  // An empty condition deletes every row in the scope.
  ASSERT_EQ(remove(scope_, "").body, json::array());
  EXPECT_EQ(ids(scope_), std::vector<std::string>{});
}

TEST_P(TableService, RefusesMalformedRequests) {
  // ASSERT_TRUE inside the lambda only returns from the lambda, not from the test.
  const auto refused = [&](const std::string& body, int status) {
    httplib::Client client("127.0.0.1", backend_->service->port());
    auto result = client.Post("/gpdb/gpdb.php", body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, status) << body.substr(0, 200);
  };
  const std::string base = formEncode(common(scope_, "select"));
  // Undecodable base64, a bad percent escape, a repeated parameter, an unknown action and missing
  // scope fields must each give 400.
  refused(base + "&condition=not*base64&validation=x", 400);
  refused(base + "&condition=%zz", 400);
  refused(base + "&condition=&condition=", 400);
  refused(formEncode(common(scope_, "drop")), 400);
  refused("action=select&appId=a", 400);

  // A body over the limit (64 MiB by default) is refused from its announced length, unread.
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  // 67108865 is one byte over 64 MiB (67108864). No body follows, so a 413 answer shows the
  // refusal came from the header alone.
  const std::string head =
      "POST /gpdb/gpdb.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 67108865\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char answer[64] = {};
  // answer is zero-filled and recv reads at most 63 bytes, so the text stays terminated. More than
  // 12 bytes are needed to compare the status prefix.
  ASSERT_GT(::recv(fd, answer, sizeof answer - 1, 0), 12);
  ::close(fd);
  EXPECT_EQ(std::string(answer).substr(0, 12), "HTTP/1.1 413");
}

TEST_P(TableService, AnswersEveryRequestPipelinedOnOneConnection) {
  ASSERT_EQ(insert(scope_, row("p", "piped")).body, json::array());
  auto params = common(scope_, "select");
  params.emplace_back("condition", ktv::base64Encode("ID='p' "));
  params.emplace_back("validation", ktv::gpdb::validation("ID='p' ", kSecret));
  const std::string body = formEncode(params);
  const std::string request =
      "POST /gpdb/gpdb.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  // A 10-second receive timeout ends the loop if answers stop instead of blocking the test.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Three requests in one write: the bytes read past the first belong to the next ones.
  const std::string three = request + request + request;
  ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
  std::string answers;
  const auto count = [&] {
    std::size_t n = 0;
    // Counts the quoted STR0 value, which each answer carries once.
    for (auto at = answers.find("\"piped\""); at != std::string::npos; at = answers.find("\"piped\"", at + 1))
      ++n;
    return n;
  };
  char buffer[4096];
  while (count() < 3) {
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  EXPECT_EQ(count(), 3u) << answers.substr(0, 400);
}

TEST_P(TableService, LosesNoAcknowledgedRowWhenStopped) {
  // Four writers insert until stop is set. An id is recorded only after a 200 with an empty array;
  // after SIGTERM and a restart, every recorded id must be stored.
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const auto id = std::to_string(t) + "-" + std::to_string(i);
        const auto reply = insert(scope_, row(id, "w"));
        if (reply.status == 200 && reply.body == json::array()) {
          std::lock_guard lock(mutex);
          acknowledged.push_back(id);
        }
        // Status 0 means no answer came; the writer stops instead of spinning against a closed
        // port.
        if (reply.status == 0) break;  // the service has gone
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(backend_->service->stop(SIGTERM), 0);
  // Set only after the service has stopped, so writers keep sending through the shutdown.
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_NE(backend_->service->output().find("ktv-services: stopped"), std::string::npos);

  std::string error;
  // Restarted with the same arguments and secret, so it reads the same storage.
  backend_->service =
      ktvsvc::testing::ServiceProcess::start(KTV_SERVICES_PATH, backend_->arguments, kSecret, error);
  ASSERT_TRUE(backend_->service) << error;
  const auto stored = ids(scope_);
  // Without this, an empty acknowledged list would pass the check below.
  ASSERT_FALSE(acknowledged.empty());
  for (const auto& id : acknowledged) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), id), stored.end()) << id;
  }
}

// Names each instance by its parameter, so tests end in /sqlite and /postgresql.
INSTANTIATE_TEST_SUITE_P(Storage, TableService, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace

// The table service on loopback (SQLite, 100,000 rows in the scope):
// - gpdb_select: one-row selects by ID through GPDB.select against a bare libcurl POST of the same
//   form body to the same service, from one thread.
// - gpdb_service: 8 client threads on keep-alive connections, each making selects by ID, against
//   the same HTTP server answering a fixed 1 KB body from a handler that does no work (ratio of
//   time per request).
// - gpdb_insert_per_s (figure): signed inserts per second from 8 threads; also
//   gpdb_insert_per_s_postgresql on a throwaway PostgreSQL cluster when one can be started.
// - gpdb_select_db_us (figure): database time of one select by ID, and gpdb_select_str0_db_us by
//   STR0, in microseconds, measured on the store itself.
#include "support/Bench.hpp"

#include "ServiceHost.hpp"
#include "ktvantor/core/Config.hpp"
#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/gpdb/GPDBWire.hpp"
#include "ktvantor/text/Base64.hpp"
#include "table/TableService.hpp"
#include "testing/Form.hpp"
#include "testing/TemporaryPostgres.hpp"

#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

constexpr const char* kSecret = "benchbenchbenchben";
constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 200;
constexpr int kRows = 100'000;
const ktvsvc::table::Scope kScope{"bench", "T", "app", "user"};

std::string commonForm(const std::string& action) {
  return "action=" + action + "&appId=app&userId=user&table=T&dbtable=bench";
}

std::string selectForm(const std::string& condition) {
  return commonForm("select") + "&condition=" + ktvsvc::testing::formEncoded(ktv::base64Encode(condition)) +
         "&validation=" + ktvsvc::testing::formEncoded(ktv::gpdb::validation(condition, kSecret));
}

std::string insertForm(const std::string& id) {
  ktv::gpdb::RowValues row;
  row.id = id;
  row.str[0] = "bench";
  const auto values = ktv::base64Encode(ktv::gpdb::valuesText(row));
  return commonForm("insert") +
         "&fields=" + ktvsvc::testing::formEncoded(ktv::base64Encode(ktv::gpdb::kInsertFields)) +
         "&values=" + ktvsvc::testing::formEncoded(values) +
         "&validation=" + ktvsvc::testing::formEncoded(ktv::gpdb::validation(values, kSecret));
}

// A service host on a free loopback port, serving on its own thread.
class RunningHost {
 public:
  explicit RunningHost(std::unique_ptr<ktvsvc::ServiceModule> module) : host_(options()) {
    host_.add(std::move(module));
    std::string error;
    if (!host_.bind(error)) throw std::runtime_error(error);
    thread_ = std::thread([this] { host_.run(); });
  }
  ~RunningHost() {
    host_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return host_.port(); }

 private:
  static ktvsvc::HostOptions options() {
    ktvsvc::HostOptions o;
    o.port = 0;
    o.accessLog = false;
    return o;
  }
  ktvsvc::ServiceHost host_;
  std::thread thread_;
};

// The baseline: the same server answering 1 KB from a handler that does no work.
class FixedAnswer final : public ktvsvc::ServiceModule {
 public:
  std::string name() const override { return "fixed"; }
  void install(httplib::Server& server, std::size_t) override {
    // Reads the body as the table service does, then answers without any work.
    server.Post("/gpdb/gpdb.php",
                [body = std::string(1024, 'x')](const httplib::Request&, httplib::Response& response,
                                                const httplib::ContentReader& reader) {
                  std::string request;
                  reader([&request](const char* data, std::size_t size) {
                    request.append(data, size);
                    return true;
                  });
                  response.set_content(body, "application/json; charset=utf-8");
                });
  }
  std::vector<std::string> clientSettings(const std::string&, int, bool) const override { return {}; }
  std::string storage() const override { return "none"; }
};

// Posts `form(thread, i)` from 8 threads on keep-alive connections; false when a request failed.
template <typename Form>
bool hammer(int port, Form form) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_tcp_nodelay(true);
      client.set_keep_alive(true);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        auto result = client.Post("/gpdb/gpdb.php", form(t, i), "application/x-www-form-urlencoded");
        if (!result || result->status != 200) ok = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return ok;
}

std::filesystem::path scratchFolder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("ktv-bench-" + name);
  std::filesystem::remove_all(folder);
  return folder;
}

// A store with kRows rows in the scope, written in one transaction.
std::unique_ptr<ktvsvc::table::TableStore> filledStore(std::unique_ptr<ktvsvc::table::Database> database) {
  auto* db = database.get();
  auto store = std::make_unique<ktvsvc::table::TableStore>(std::move(database));
  auto connection = db->connect();
  const std::string fields(ktv::gpdb::kInsertFields);
  (void)connection->query(std::string(db->dialect().begin), {});
  for (int i = 0; i < kRows; ++i) {
    std::vector<ktvsvc::table::SqlValue> values{
        kScope.dbtable,           kScope.table,           kScope.appId, kScope.userId,
        "id" + std::to_string(i), "s" + std::to_string(i)};
    (void)connection->query(
        "INSERT INTO gpdb_rows (dbtable, tbl, app_id, user_id, id, str0, str1, str2, str3, str4, num0, num1, "
        "num2, "
        "meta64, url, u, p) VALUES (?, ?, ?, ?, ?, ?, '', '', '', '', 0, 0, 0, '', '', '', '')",
        values);
  }
  (void)connection->query("COMMIT", {});
  return store;
}

struct Fixture {
  Fixture() {
    auto store = filledStore(ktvsvc::table::openSqlite(scratchFolder("gpdb") / "gpdb.sqlite3"));
    store_ = store.get();
    service = std::make_unique<RunningHost>(
        std::make_unique<ktvsvc::table::TableService>(std::move(store), kSecret));
    fixed = std::make_unique<RunningHost>(std::make_unique<FixedAnswer>());
  }
  ktvsvc::table::TableStore* store_;
  std::unique_ptr<RunningHost> service;
  std::unique_ptr<RunningHost> fixed;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void gpdb_service_ours(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> forms;
  for (int i = 0; i < kThreads * kRequestsPerThread; ++i)
    forms.push_back(selectForm("ID='id" + std::to_string((i * 7919) % kRows) + "' "));
  for (auto _ : state) {
    if (!hammer(f.service->port(),
                [&](int t, int i) { return forms[static_cast<std::size_t>(t * kRequestsPerThread + i)]; })) {
      state.SkipWithError("a select failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRequestsPerThread);
}
KTV_COMPARE(gpdb_service_ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void gpdb_service_baseline(benchmark::State& state) {
  auto& f = fixture();
  const std::string form = selectForm("ID='id1' ");
  for (auto _ : state) {
    if (!hammer(f.fixed->port(), [&](int, int) { return form; })) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kRequestsPerThread);
}
KTV_COMPARE(gpdb_service_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// gpdb_select: one-row selects by ID through GPDB.select against a bare libcurl POST of the same
// form body to the same service (one thread, keep-alive on both sides).
void gpdb_select_ours(benchmark::State& state) {
  auto& f = fixture();
  ktv::Config::set("gpdb.host", "127.0.0.1");
  ktv::Config::set("gpdb.port", std::to_string(f.service->port()));
  ktv::Config::set("gpdb.secret", kSecret);
  ktv::GPDB db("app", "user", "bench", std::nullopt, std::nullopt, true);
  int i = 0;
  for (auto _ : state) {
    const auto rows = db.select("T", "ID='id" + std::to_string((++i * 7919) % kRows) + "' ");
    if (rows.size() != 1) state.SkipWithError("a select failed");
  }
}
KTV_COMPARE(gpdb_select_ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

void gpdb_select_baseline(benchmark::State& state) {
  auto& f = fixture();
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(f.service->port()) + "/gpdb/gpdb.php";
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, n);
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  int i = 0;
  for (auto _ : state) {
    const std::string body = selectForm("ID='id" + std::to_string((++i * 7919) % kRows) + "' ");
    answer.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(curl) != CURLE_OK || answer.size() < 10) state.SkipWithError("a select failed");
  }
  curl_easy_cleanup(curl);
}
KTV_COMPARE(gpdb_select_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Database time of selects by ID and by STR0 on the 100,000-row scope.
void gpdb_select_db(benchmark::State& state) {
  auto& f = fixture();
  const auto byId = ktvsvc::table::compileCondition("ID='id4242' ");
  const auto byStr0 = ktvsvc::table::compileCondition("STR0='s4242' ");
  for (auto _ : state) benchmark::DoNotOptimize(f.store_->select(kScope, byId));
  constexpr int kRounds = 2000;
  for (const auto& [name, condition] :
       {std::pair{"gpdb_select_db_us", byId}, std::pair{"gpdb_select_str0_db_us", byStr0}}) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(f.store_->select(kScope, condition));
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    ktvbench::figure(name, spent.count() / kRounds);
  }
}
BENCHMARK(gpdb_select_db)->Unit(benchmark::kMicrosecond);

// Inserts per second from 8 threads into a fresh store.
double insertsPerSecond(std::unique_ptr<ktvsvc::table::Database> database) {
  RunningHost host(std::make_unique<ktvsvc::table::TableService>(
      std::make_unique<ktvsvc::table::TableStore>(std::move(database)), kSecret));
  const auto start = std::chrono::steady_clock::now();
  const bool ok = hammer(
      host.port(), [](int t, int i) { return insertForm(std::to_string(t) + "-" + std::to_string(i)); });
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return ok ? kThreads * kRequestsPerThread / spent.count() : 0.0;
}

void gpdb_insert(benchmark::State& state) {
  for (auto _ : state) {
    ktvbench::figure("gpdb_insert_per_s",
                     insertsPerSecond(ktvsvc::table::openSqlite(scratchFolder("insert") / "gpdb.sqlite3")));
  }
  std::string error;
  if (auto pg = ktvsvc::testing::TemporaryPostgres::start(error)) {
    ktvbench::figure("gpdb_insert_per_s_postgresql",
                     insertsPerSecond(ktvsvc::table::openPostgres(pg->uri())));
  } else {
    std::fprintf(stderr, "gpdb_insert: no PostgreSQL figure: %s\n", error.c_str());
  }
}
BENCHMARK(gpdb_insert)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

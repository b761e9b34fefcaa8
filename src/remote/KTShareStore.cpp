/*
 * Keeps the list of share applications in memory, loads it once from a JSON file under the share
 * root and rewrites that file after each change to the list. A single mutex in State guards the
 * list, the selected app id and that app's remote files. Each method that edits the list does so
 * under the lock, releases it, then calls save, which writes the file and then notifies through
 * changed. Selecting an app clears its file list and starts a background refresh that fills
 * remoteFiles from records parsed for that app, dropping the result if the selection moved on
 * meanwhile. Instances come from make, which sets self_ for the refresh closure.
 */
#include "ktvantor/remote/KTShareStore.hpp"

#include "ktvantor/gpdb/GPDB.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/tasks/KTPressureTask.hpp"
#include "ktvantor/text/KTId.hpp"

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace ktv {

// The mutex guards apps, currentAppid and remoteFiles; onChange is set once in make, before the
// store is handed out.
struct KTShareStore::State {
  std::function<void()> onChange;
  mutable std::mutex mutex;
  std::vector<KTShareApp> apps;
  std::string currentAppid;
  std::vector<KTShareFile> remoteFiles;
  KTPressureTask fillRemoteFilesPT;
};

std::filesystem::path KTShareStore::listUrl() {
  return KTShareApp::shareRoot() / "KTShareApps.json";
}

KTShareStore::KTShareStore() : state_(std::make_unique<State>()) {}
KTShareStore::~KTShareStore() = default;

std::shared_ptr<KTShareStore> KTShareStore::make(std::function<void()> onChange) {
  std::shared_ptr<KTShareStore> store(new KTShareStore());
  store->self_ = store;
  store->state_->onChange = std::move(onChange);
  // A missing or unreadable list file leaves apps empty and prints nothing.
  std::ifstream in(listUrl(), std::ios::binary);
  if (in) {
    // With exceptions off, bad JSON gives a discarded value whose get throws, so malformed text
    // and a wrong shape both end in the catch and leave the list empty.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    try {
      store->state_->apps = json.get<std::vector<KTShareApp>>();
    } catch (const nlohmann::json::exception& e) {
      std::cerr << "KTShareStore: " << listUrl() << " is not a list of applications: " << e.what() << "\n";
    }
  }
  return store;
}

void KTShareStore::save() {
  std::string text;
  {
    const std::scoped_lock lock(state_->mutex);
    // Serialising and writing under the mutex keeps two saves from writing the temporary file at
    // the same time.
    text = nlohmann::json(state_->apps).dump();
    const auto url = listUrl();
    std::error_code error;
    std::filesystem::create_directories(url.parent_path(), error);
    // The text goes to a ".tmp" sibling first and is then renamed over the list, so the list file
    // is replaced in one step rather than rewritten in place.
    auto temporary = url;
    temporary += ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(temporary, url, error);
    if (error) std::cerr << "KTShareStore: " << url << " was not saved: " << error.message() << "\n";
  }
  // Runs after the lock is released, because onChange may call appList, which locks the same
  // non-recursive mutex.
  changed();
}

void KTShareStore::changed() const {
  if (!state_->onChange) return;
  if (isMainThread()) {
    state_->onChange();
  } else {
    // From any other thread the callback is queued on the main queue instead of being run
    // directly.
    DispatchQueue::main().async(state_->onChange);
  }
}

std::vector<KTShareApp> KTShareStore::appList() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->apps;
}

std::string KTShareStore::currentAppid() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->currentAppid;
}

void KTShareStore::setCurrentAppid(std::string id) {
  {
    const std::scoped_lock lock(state_->mutex);
    state_->currentAppid = std::move(id);
    // Cleared at once so remoteFiles never returns the previous app's files while the refresh
    // runs.
    state_->remoteFiles.clear();
  }
  fillRemoteFiles();
}

std::vector<KTShareFile> KTShareStore::remoteFiles() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->remoteFiles;
}

KTShareApp KTShareStore::addApp() {
  // Both timestamps come from one reading floored to whole microseconds, so they are equal.
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto id = KTId::newId("KTShare-App");
  KTShareApp app(id, "New application", "app", "KTShare-File", id, "", {}, now, now);
  {
    const std::scoped_lock lock(state_->mutex);
    state_->apps.push_back(app);
  }
  save();
  return app;
}

bool KTShareStore::update(const KTShareApp& app) {
  {
    const std::scoped_lock lock(state_->mutex);
    // Matches by id and replaces the whole entry; returns false without saving when no entry has
    // that id.
    auto it = std::ranges::find(state_->apps, app.id, &KTShareApp::id);
    if (it == state_->apps.end()) return false;
    *it = app;
  }
  save();
  return true;
}

void KTShareStore::remove(const KTShareApp& app) {
  removeApp(app.id);
}

void KTShareStore::removeApp(const std::string& withId) {
  {
    const std::scoped_lock lock(state_->mutex);
    // Drops every entry with that id; save and the notification still run when none matched.
    std::erase_if(state_->apps, [&](const KTShareApp& a) { return a.id == withId; });
    if (state_->currentAppid == withId) {
      state_->currentAppid.clear();
      state_->remoteFiles.clear();
    }
  }
  save();
}

std::optional<std::size_t> KTShareStore::index(const KTShareApp& of) const {
  return index(of.id);
}

std::optional<std::size_t> KTShareStore::index(const std::string& ofAppWithId) const {
  const std::scoped_lock lock(state_->mutex);
  auto it = std::ranges::find(state_->apps, ofAppWithId, &KTShareApp::id);
  if (it == state_->apps.end()) return std::nullopt;
  return static_cast<std::size_t>(it - state_->apps.begin());
}

bool KTShareStore::createBucket(const std::string& forAppWithId) {
  const auto position = index(forAppWithId);
  if (!position) return false;
  auto app = appList().at(*position);
  // The bucket name is "ktshare-" plus the first 12 characters of the id's md5. The app is a copy,
  // so the bucket is stored through update, which returns false if the app was removed meanwhile.
  const auto bucket = B2::createBucket("ktshare-" + KTId::md5(app.id).substr(0, 12));
  if (!bucket) return false;
  app.b2Bucket = *bucket;
  return update(app);
}

bool KTShareStore::b2Authorize() {
  return B2::waitForAuthorization().has_value();
}

void KTShareStore::fillRemoteFiles() {
  // Holding only a weak reference means a pending refresh never keeps the store alive; it returns
  // if the store is gone.
  std::weak_ptr<KTShareStore> weak = self_;
  state_->fillRemoteFilesPT.performThenWait(0.2, [weak] {
    auto self = weak.lock();
    if (!self) return;
    const auto current = self->currentAppid();
    const auto position = self->index(current);
    // An unknown or cleared selection yields an empty list, which still replaces remoteFiles and
    // notifies.
    auto files = position ? getRemoteFiles(self->appList().at(*position)) : std::vector<KTShareFile>{};
    {
      const std::scoped_lock lock(self->state_->mutex);
      if (self->state_->currentAppid != current) return;  // a newer refresh follows
      self->state_->remoteFiles = std::move(files);
    }
    self->changed();
  });
}

std::vector<KTShareFile> KTShareStore::getRemoteFiles(const KTShareApp& forApp) {
  std::vector<KTShareFile> files;
  // Rows that parse rejects are skipped without notice.
  for (const auto& row : KTShareFile::getAllGPDBRecords(forApp.id)) {
    if (auto file = KTShareFile::parse(row)) files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace ktv

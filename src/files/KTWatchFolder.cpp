// The folder watch: polls on one-shot main run-loop timers, one tracker per candidate file.
#include "ktvantor/files/KTWatchFolder.hpp"

#include "ktvantor/core/detail/Guarded.hpp"
#include "ktvantor/files/FUList.hpp"
#include "ktvantor/platform/RunLoop.hpp"
#include "ktvantor/text/KTId.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace ktv {

struct KTWatchFolder::State : std::enable_shared_from_this<State> {
  Published<std::string> id;
  Published<std::optional<URL>> url;
  Published<double> pollingInterval;
  Published<bool> searchInSubfolders;
  Published<bool> searchInHiddenFolders;
  Published<Conditions> conditions;
  Published<double> modificationDateInterval;
  Published<bool> active;
  Published<bool> ignoreFilesAtLaunch;

  std::mutex callbackMutex;
  NewFileCallback newFileCallback;

  // Main thread only from here on.
  bool firstLaunch = true;
  std::vector<std::shared_ptr<KTWatchFile>> fileList;
  std::optional<DispatchWorkItem> pendingTick;
  bool tickPending = false;
  // Tracker URL -> position in fileList (the keys view the trackers' URLs); kept from poll to poll.
  std::unordered_map<std::string_view, std::size_t> index;
  // Which of the trackers present before a poll the poll has listed.
  std::vector<char> seen;
  // The tracker the next listed file most likely belongs to.
  std::size_t expected = 0;

  Subscription urlChanges;
  Subscription activeChanges;

  void start() {
    auto restartOnMain = [weak = weak_from_this()] {
      RunLoop::main().post([weak] {
        if (auto self = weak.lock()) self->restart();
      });
    };
    urlChanges = url.subscribe([restartOnMain](const std::optional<URL>&) { restartOnMain(); });
    activeChanges = active.subscribe([restartOnMain](bool) { restartOnMain(); });
    if (isMainThread()) {
      tick(true);
    } else {
      RunLoop::main().post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick(true);
      });
    }
  }

  void cancelPendingTick() {
    if (pendingTick) pendingTick->cancel();
    pendingTick.reset();
    tickPending = false;
  }

  void restart() {
    cancelPendingTick();
    tick(true);
  }

  void polling() {
    cancelPendingTick();
    if (!active.get()) return;
    pendingTick = RunLoop::main().schedule(pollingInterval.get(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->tickPending = false;
        self->tick(true);
      }
    });
    tickPending = true;
  }

  void notify(const URL& file) {
    NewFileCallback callback;
    {
      std::lock_guard lock(callbackMutex);
      callback = newFileCallback;
    }
    if (callback) detail::invokeGuarded("KTWatchFolder newFileCallback", callback, file);
  }

  void addTracker(const URL& file) {
    const double interval = modificationDateInterval.get();
    const auto status = firstLaunch && ignoreFilesAtLaunch.get() ? KTWatchFile::Status::notified
                                                                 : KTWatchFile::Status::watching;
    fileList.push_back(KTWatchFile::create(
        file, status,
        [weak = weak_from_this()](KTWatchFile& tracker) {
          if (auto self = weak.lock()) self->notify(tracker.url());
        },
        interval > 0 ? interval : KTWatchFile::kDefaultPollingInterval));
    index.emplace(fileList.back()->url().path().native(), fileList.size() - 1);
  }

  // One poll; `scheduleNext` is false for a manual poll while a timer is pending.
  void tick(bool scheduleNext) {
    const auto folder = url.get();
    if (!folder || !active.get()) return;
    const Conditions rules = conditions.get();
    const std::size_t tracked = fileList.size();
    seen.assign(tracked, 0);
    expected = 0;
    const auto unreadable = FUList::walk(
        *folder,
        {.recursive = searchInSubfolders.get(), .searchInHiddenFolders = searchInHiddenFolders.get()},
        [&](const FUList::Found& file) {
          if (rules.conditionsList.empty() || rules.satisfiesFileName(file.name)) consider(file);
        });
    // A folder that cannot be read changes nothing: the walk visits files only once it has read
    // the top folder.
    if (unreadable) dropVanished(tracked, *unreadable);
    if (scheduleNext) polling();
  }

  // Step 3 of a poll for one candidate file.
  void consider(const FUList::Found& file) {
    // In a steady folder the listing meets the trackers in their own order: try the next one first.
    std::size_t at = expected;
    auto found = index.end();
    if (at >= seen.size() || !fileList[at] || fileList[at]->url().path().native() != file.path) {
      found = index.find(file.path);
      if (found == index.end()) {
        addTracker(URL(std::string(file.path)));
        return;
      }
      at = found->second;
    }
    expected = at + 1;
    if (at < seen.size()) seen[at] = 1;
    auto& tracker = fileList[at];
    if (tracker->status() != KTWatchFile::Status::notified) return;
    if (KTWatchFile::Metadata{file.size, file.modificationDate} == tracker->metadata()) return;
    // Changed since it was reported: a fresh tracker reports it again once stable.
    index.erase(found != index.end() ? found : index.find(file.path));  // the key views the old URL
    tracker.reset();
    addTracker(URL(std::string(file.path)));
  }

  // Step 4: trackers of files no longer listed go; `tracked` trackers existed before this poll.
  void dropVanished(std::size_t tracked, const std::vector<URL>& unreadableFolders) {
    bool removed = false;
    for (std::size_t i = 0; i < tracked; ++i) {
      if (!fileList[i]) {
        removed = true;
      } else if (!seen[i] && !isBelow(fileList[i]->url(), unreadableFolders)) {
        fileList[i]->setStatus(KTWatchFile::Status::mustBeDeleted);
        removed = true;
      }
    }
    if (removed) {
      std::erase_if(fileList, [](const std::shared_ptr<KTWatchFile>& tracker) {
        return !tracker || tracker->status() == KTWatchFile::Status::mustBeDeleted;
      });
      index.clear();
      for (std::size_t i = 0; i < fileList.size(); ++i) index.emplace(fileList[i]->url().path().native(), i);
    }
    firstLaunch = false;
  }

  static bool isBelow(const URL& file, const std::vector<URL>& folders) {
    const std::string_view path = file.path().native();
    return std::any_of(folders.begin(), folders.end(), [&](const URL& folder) {
      const std::string_view prefix = folder.path().native();
      return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
    });
  }
};

namespace {

void initialise(KTWatchFolder::Options&& o, std::string id, auto& state) {
  state.id.set(std::move(id));
  state.url.set(std::move(o.url));
  state.pollingInterval.set(o.pollingInterval);
  state.searchInSubfolders.set(o.searchInSubfolders);
  state.searchInHiddenFolders.set(o.searchInHiddenFolders);
  state.conditions.set(std::move(o.conditions));
  state.modificationDateInterval.set(o.modificationDateInterval);
  state.active.set(o.active);
  state.ignoreFilesAtLaunch.set(o.ignoreFilesAtLaunch);
  state.newFileCallback = std::move(o.newFileCallback);
}

std::optional<URL> urlFromJson(const nlohmann::ordered_json& json) {
  const auto found = json.find("url");
  if (found == json.end() || found->is_null()) return std::nullopt;
  const auto text = found->get<std::string>();
  auto url = URL::fromString(text);
  if (!url) throw std::invalid_argument("not a local file URL: " + text);
  return url;
}

}  // namespace

KTWatchFolder::KTWatchFolder(Options options) : state_(std::make_shared<State>()) {
  initialise(std::move(options), KTId::newId({}, {}, true), *state_);
  state_->start();
}

KTWatchFolder::KTWatchFolder(const nlohmann::ordered_json& json, NewFileCallback newFileCallback)
    : state_(std::make_shared<State>()) {
  Options options{
      .url = urlFromJson(json),
      .pollingInterval = json.at("pollingInterval").get<double>(),
      .searchInSubfolders = json.at("searchInSubfolders").get<bool>(),
      .searchInHiddenFolders = json.at("searchInHiddenFolders").get<bool>(),
      .conditions = json.at("conditions").get<Conditions>(),
      .modificationDateInterval = json.at("modificationDateInterval").get<double>(),
      .active = json.at("active").get<bool>(),
      .ignoreFilesAtLaunch = json.at("ignoreFilesAtLaunch").get<bool>(),
      .newFileCallback = std::move(newFileCallback),
  };
  initialise(std::move(options), json.at("id").get<std::string>(), *state_);
  state_->start();
}

KTWatchFolder::~KTWatchFolder() {
  state_->urlChanges.cancel();
  state_->activeChanges.cancel();
  // The pending timer holds the state weakly and does nothing once it is gone; on the main thread
  // (the only one that touches it) it is cancelled as well.
  if (isMainThread()) state_->cancelPendingTick();
}

nlohmann::ordered_json KTWatchFolder::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = state_->id.get();
  const auto folder = state_->url.get();
  j["url"] = folder ? nlohmann::ordered_json(folder->absoluteString()) : nlohmann::ordered_json(nullptr);
  j["pollingInterval"] = state_->pollingInterval.get();
  j["searchInSubfolders"] = state_->searchInSubfolders.get();
  j["searchInHiddenFolders"] = state_->searchInHiddenFolders.get();
  j["conditions"] = state_->conditions.get();
  j["modificationDateInterval"] = state_->modificationDateInterval.get();
  j["active"] = state_->active.get();
  j["ignoreFilesAtLaunch"] = state_->ignoreFilesAtLaunch.get();
  return j;
}

void to_json(nlohmann::ordered_json& j, const KTWatchFolder& value) {
  j = value.encode();
}

// The persisted properties live in the shared state, so that timers can reach them weakly.
#define KTV_WATCH_PROPERTY(Type, name)     \
  Published<Type>& KTWatchFolder::name() { \
    return state_->name;                   \
  }
KTV_WATCH_PROPERTY(std::string, id)
KTV_WATCH_PROPERTY(std::optional<URL>, url)
KTV_WATCH_PROPERTY(double, pollingInterval)
KTV_WATCH_PROPERTY(bool, searchInSubfolders)
KTV_WATCH_PROPERTY(bool, searchInHiddenFolders)
KTV_WATCH_PROPERTY(Conditions, conditions)
KTV_WATCH_PROPERTY(double, modificationDateInterval)
KTV_WATCH_PROPERTY(bool, active)
KTV_WATCH_PROPERTY(bool, ignoreFilesAtLaunch)
#undef KTV_WATCH_PROPERTY

void KTWatchFolder::setNewFileCallback(NewFileCallback callback) {
  std::lock_guard lock(state_->callbackMutex);
  state_->newFileCallback = std::move(callback);
}

bool KTWatchFolder::firstLaunch() const {
  return state_->firstLaunch;
}

const std::vector<std::shared_ptr<KTWatchFile>>& KTWatchFolder::fileList() const {
  return state_->fileList;
}

void KTWatchFolder::polling() {
  if (isMainThread()) {
    state_->polling();
    return;
  }
  RunLoop::main().post([weak = std::weak_ptr<State>(state_)] {
    if (auto self = weak.lock()) self->polling();
  });
}

void KTWatchFolder::pollNow() {
  state_->tick(!state_->tickPending);
}

}  // namespace ktv

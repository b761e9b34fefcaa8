// KTWatchFolder: watches one folder by polling and reports each new or changed file once it is
// stable.
//
// A poll lists the folder's regular files (FUList: recursively and into hidden folders when asked,
// in FUList's stable order), keeps those that pass `conditions`, and hands every new one to a
// KTWatchFile tracker; when a tracker finds its file stable, `newFileCallback` is called with the
// file's URL. A reported file that changes (size or modification date) gets a fresh tracker and is
// reported again once stable; a file that disappears is dropped, and reported again if it comes back.
// With `ignoreFilesAtLaunch`, the files present at the first poll are taken as already reported.
//
// Timing: polls run on one-shot timers of the main run loop, `pollingInterval` seconds apart; each
// poll schedules the next, and none is scheduled while `url` is absent or `active` is false.
// Setting `url` or `active` (from any thread) restarts polling: the pending poll is dropped and a
// poll runs at once on the main thread. Trackers check their file every `modificationDateInterval`
// seconds, or every 60 seconds when it is 0.
//
// Cost of a poll: one directory read per folder and one stat per file; a reported, unchanged file
// is measured once per poll (by the listing) and nothing is kept from poll to poll beyond the
// trackers themselves.
//
// Failure: a folder that is missing, unreadable or not a folder ends the poll quietly (trackers
// kept as they are) and the next poll tries again. Files below a sub-folder that cannot be read keep
// their trackers until it can be read again. Symbolic links are not followed.
//
// Threading: construct and destroy on any thread. Polls, trackers, `fileList()`, `firstLaunch()` and
// the callback belong to the main thread. Construction on the main thread polls at once, inline;
// elsewhere the first poll is posted to the main thread. The persisted properties are Published
// values: thread-safe, and each change is announced to their subscribers on the setter's thread.
#pragma once

#include "ktvantor/core/Published.hpp"
#include "ktvantor/files/Conditions.hpp"
#include "ktvantor/files/KTWatchFile.hpp"
#include "ktvantor/files/URL.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class KTWatchFolder {
 public:
  using NewFileCallback = std::function<void(const URL&)>;

  // The labelled arguments of the constructor.
  struct Options {
    std::optional<URL> url;
    double pollingInterval = 10.0;
    bool searchInSubfolders = false;
    bool searchInHiddenFolders = false;
    Conditions conditions;
    // Seconds between two checks of a tracked file; 0 keeps the trackers' 60 seconds.
    double modificationDateInterval = 0;
    bool active = true;
    bool ignoreFilesAtLaunch = false;
    NewFileCallback newFileCallback;
  };

  // A watch with a fresh id; polls at once (see the file comment).
  explicit KTWatchFolder(Options options);
  // A watch decoded from its JSON (see encode()); polls at once. Throws nlohmann::json exceptions or
  // std::invalid_argument on a missing key, a wrong type, an unknown raw value or a URL that is not
  // a local file URL. "url" may be null or absent (an idle watch).
  explicit KTWatchFolder(const nlohmann::ordered_json& json, NewFileCallback newFileCallback = {});
  ~KTWatchFolder();
  KTWatchFolder(const KTWatchFolder&) = delete;
  KTWatchFolder& operator=(const KTWatchFolder&) = delete;

  // The keys "id", "url" (a "file://" URL text, or null), "pollingInterval", "searchInSubfolders",
  // "searchInHiddenFolders", "conditions", "modificationDateInterval", "active",
  // "ignoreFilesAtLaunch", in that order.
  [[nodiscard]] nlohmann::ordered_json encode() const;

  // The persisted properties.
  [[nodiscard]] Published<std::string>& id();
  [[nodiscard]] Published<std::optional<URL>>& url();
  [[nodiscard]] Published<double>& pollingInterval();
  [[nodiscard]] Published<bool>& searchInSubfolders();
  [[nodiscard]] Published<bool>& searchInHiddenFolders();
  [[nodiscard]] Published<Conditions>& conditions();
  [[nodiscard]] Published<double>& modificationDateInterval();
  [[nodiscard]] Published<bool>& active();
  [[nodiscard]] Published<bool>& ignoreFilesAtLaunch();

  // Replaces the callback (any thread); trackers call the one current when their file is stable.
  void setNewFileCallback(NewFileCallback callback);

  // Main thread only: true until the end of the first completed poll; the files being tracked.
  [[nodiscard]] bool firstLaunch() const;
  [[nodiscard]] const std::vector<std::shared_ptr<KTWatchFile>>& fileList() const;

  // Schedules the next poll after `pollingInterval` seconds, replacing a pending one; nothing while
  // `active` is false. Called off the main thread, it is posted there.
  void polling();
  // Main thread only: one poll now. A poll already scheduled stays as it is (and none is added then).
  void pollNow();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

void to_json(nlohmann::ordered_json& j, const KTWatchFolder& value);

}  // namespace ktv

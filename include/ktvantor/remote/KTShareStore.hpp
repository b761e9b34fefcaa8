// KTShareStore: the sharing applications of this user, kept as a JSON list in
// "<share.root>/KTShareApps.json" (written to a temporary name and renamed), and the remote files
// of the current application, refreshed from table "KTShareFile".
//
// Threading: every member may be called from any thread (one lock). fillRemoteFiles() coalesces
// bursts of refreshes through a pressure task; `onChange` runs on the main thread after the list
// of applications or the remote files changed.
#pragma once

#include "ktvantor/remote/KTShare.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ktv {

class KTShareStore {
 public:
  // Loads the saved applications.
  [[nodiscard]] static std::shared_ptr<KTShareStore> make(std::function<void()> onChange = {});
  ~KTShareStore();
  KTShareStore(const KTShareStore&) = delete;
  KTShareStore& operator=(const KTShareStore&) = delete;

  [[nodiscard]] std::vector<KTShareApp> appList() const;
  [[nodiscard]] std::string currentAppid() const;
  void setCurrentAppid(std::string id);
  [[nodiscard]] std::vector<KTShareFile> remoteFiles() const;

  // A new application with a fresh "KTShare-App" id, appended and saved.
  KTShareApp addApp();
  // Replaces the application with the same id and saves; false when there is none.
  bool update(const KTShareApp& app);
  void remove(const KTShareApp& app);
  void removeApp(const std::string& withId);
  [[nodiscard]] std::optional<std::size_t> index(const KTShareApp& of) const;
  [[nodiscard]] std::optional<std::size_t> index(const std::string& ofAppWithId) const;

  // Creates a bucket "ktshare-<12 hex of the app id's MD5>" and stores it in the application.
  bool createBucket(const std::string& forAppWithId);
  bool b2Authorize();
  // Refreshes remoteFiles from the table for the current application (coalesced).
  void fillRemoteFiles();
  [[nodiscard]] static std::vector<KTShareFile> getRemoteFiles(const KTShareApp& forApp);

  [[nodiscard]] static std::filesystem::path listUrl();

 private:
  struct State;
  KTShareStore();
  void save();
  void changed() const;
  std::unique_ptr<State> state_;
  std::weak_ptr<KTShareStore> self_;
};

}  // namespace ktv

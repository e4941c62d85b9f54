#pragma once

// The update service: the manifest at the update endpoint, the newer version it offers, and its
// installation. The package is the new executable, signed with minisign; its signature is
// checked against the configured public key before a byte of it is written to disk, and its
// trusted comment must name the offered version and file ("timestamp:…<TAB>file:velto<TAB>
// version:0.0.62"), a version newer than the running one. It is then staged in the data folder
// and renamed over the running program, wherever that was installed, whose next start is the new
// version.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/update_check.hpp"
#include "velto_base/error.hpp"

namespace shell::updater {

using velto_base::Result;
using velto_base::Status;

struct UpdaterSettings {
  std::string endpoint;         // the manifest's https address
  std::string pubkey;           // the minisign public key file, base64 in one line
  std::string current_version;  // the running version (semantic versioning)
  std::string platform = "linux-x86_64";
  std::filesystem::path staging_dir;             // where the package is written before it is moved in
  std::filesystem::path target;                  // the program file the package replaces
  std::optional<std::filesystem::path> ca_file;  // trusted besides the system's store
  std::uint64_t max_package_bytes = 512ull << 20;
};

// The update settings of this build: its endpoint and key (a test build takes VELTO_UPDATE_ENDPOINT,
// VELTO_UPDATE_PUBKEY and VELTO_UPDATE_CA_FILE from the environment when set), the running
// program as the target and `data_dir`/"staging".
UpdaterSettings configured_settings(std::string_view current_version, const std::filesystem::path& data_dir);

// A newer version that the manifest offers for this platform.
struct Update {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string notes;
  std::optional<std::string> date;
};

// Each received chunk: its length and the total the response announced (none when it did not).
using ChunkFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails when the settings name no endpoint, a non-https one, or an unreadable key.
  static Result<std::unique_ptr<Updater>> make(UpdaterSettings settings, std::function<void()> before_exit);

  // The newer update, none when the manifest offers nothing newer for this platform.
  Result<std::optional<Update>> check() const;
  // Downloads the package, checks its signature and what its signed comment names, stages it and
  // moves it over the target; then runs the before-exit hook. `on_done` is called once the
  // download has ended, before the check. A target in a folder this user cannot write fails
  // first, with nothing downloaded.
  Status download_and_install(const Update& update, const ChunkFn& on_chunk,
                              const std::function<void()>& on_done) const;

 private:
  Updater(UpdaterSettings settings, std::function<void()> before_exit, std::string key)
      : settings_(std::move(settings)), before_exit_(std::move(before_exit)), key_(std::move(key)) {}
  UpdaterSettings settings_;
  std::function<void()> before_exit_;
  std::string key_;  // the decoded public key: "Ed", the 8-byte key id, the 32-byte key
};

// The page's update check against these settings. Each check runs on a thread of its own: it
// can wait on the network for its whole timeout, and the page's other calls must not wait
// behind it.
std::shared_ptr<UpdateCheck> open_update_check(UpdaterSettings settings);

// Checks a minisign signature (both the legacy "Ed" and the prehashed "ED" kind, and the
// signature over the trusted comment) of `data`; answers the trusted comment. `signature_file` is
// the text of the .sig file, `key` the decoded 42-byte public key.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    std::string_view key);
// The 42 bytes of a public key given as base64 of its two-line key file (or of the key line
// alone).
Result<std::string> decode_public_key(std::string_view pubkey_setting);

// The key's id as minisign writes it (16 hexadecimal digits), which names the key in logs.
Result<std::string> public_key_id(std::string_view pubkey_setting);

// -1 when a < b, 0 when equal, 1 when a > b, by semantic-versioning precedence; none when either
// is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace shell::updater

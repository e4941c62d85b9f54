#include "shell/updater/update_install.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "shell/app_context/app_context.hpp"
#include "shell_build_settings.hpp"
#include "velto_base/thread.hpp"
#include "velto_curl/easy.hpp"
#include "velto_json/value.hpp"
#include "velto_log/log.hpp"

namespace shell::updater {
namespace fs = std::filesystem;
namespace {
constexpr const char* kTarget = "shell::updater";
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSigBytes = 2 + 8 + crypto_sign_BYTES;
constexpr std::uint64_t kMaxManifestBytes = 1ull << 20;

Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \r\n\t", &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return velto_base::fail("invalid base64");
  out.resize(n);
  return out;
}

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = !a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos;
  const bool bn = !b.empty() && b.find_first_not_of("0123456789") == std::string_view::npos;
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a == b ? 0 : (a < b ? -1 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// One GET over https (redirects only to https) with a size limit; a status of 400 or more fails.
Result<std::string> fetch(const UpdaterSettings& s, const std::string& url, std::uint64_t limit,
                          const ChunkFn* on_chunk, long total_timeout_ms) {
  velto_curl::Easy easy;
  velto_curl::BodySink sink;
  sink.limit = limit;
  if (on_chunk != nullptr && *on_chunk) {
    sink.on_chunk = [&easy, on_chunk](std::size_t n) {
      curl_off_t total = -1;
      std::optional<std::uint64_t> announced;
      if (curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0)
        announced = static_cast<std::uint64_t>(total);
      (*on_chunk)(n, announced);
    };
  }
  const std::string ca = s.ca_file ? s.ca_file->string() : std::string();
  easy.set(CURLOPT_URL, url.c_str());
  easy.set(CURLOPT_PROTOCOLS_STR, "https");
  easy.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // An error status fails before its body arrives: an error page is not the download.
  easy.set(CURLOPT_FAILONERROR, 1L);
  easy.set(CURLOPT_FOLLOWLOCATION, 1L);
  easy.set(CURLOPT_MAXREDIRS, 10L);
  easy.set(CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
  easy.set(CURLOPT_TIMEOUT_MS, total_timeout_ms);
  easy.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  sink.attach(easy);
  if (!ca.empty()) easy.set(CURLOPT_CAINFO, ca.c_str());
  const CURLcode rc = curl_easy_perform(easy.get());
  const long status = easy.response_code();
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && status >= 400))
    return velto_base::fail(fmt::format("HTTP status {} for url ({})", status, url));
  if (rc != CURLE_OK) {
    const std::string detail =
        sink.too_large(rc) ? fmt::format("larger than the limit of {} bytes", limit) : easy.error_text(rc);
    return velto_base::fail(fmt::format("error sending request for url ({}): {}", url, detail));
  }
  return std::move(sink.body);
}

const velto_json::Value* string_member(const velto_json::Value& object, std::string_view key) {
  const velto_json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// The fields of a trusted comment: minisign writes "timestamp:…\tfile:…", one tab between them.
std::vector<std::string_view> split_fields(std::string_view comment) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto tab = comment.find('\t');
    out.push_back(comment.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    comment.remove_prefix(tab + 1);
  }
}

// The last path segment of a package address: the file a signature names.
std::string_view package_file_name(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
}

// The program file as it was started; a file renamed over it leaves "(deleted)" behind the name.
fs::path running_program() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string setting(const char* name, std::string_view built) {
#if VELTO_TEST_KIT
  if (const char* v = std::getenv(name)) return v;
#else
  (void)name;
#endif
  return std::string(built);
}

Status write_file_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0)
    return velto_base::fail(fmt::format("create {}: {}", path.string(), velto_base::errno_text(errno)));
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return velto_base::fail(fmt::format("write {}: {}", path.string(), velto_base::errno_text(err)));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  const bool ok = ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 || !ok)
    return velto_base::fail(fmt::format("write {}: {}", path.string(), velto_base::errno_text(err)));
  return {};
}
}  // namespace

UpdaterSettings configured_settings(std::string_view current_version, const fs::path& data_dir) {
  UpdaterSettings s;
  s.endpoint = setting("VELTO_UPDATE_ENDPOINT", VELTO_UPDATE_ENDPOINT);
  s.pubkey = setting("VELTO_UPDATE_PUBKEY", VELTO_UPDATE_PUBKEY);
  const std::string ca = setting("VELTO_UPDATE_CA_FILE", "");
  if (!ca.empty()) s.ca_file = fs::path(ca);
  s.current_version = std::string(current_version);
  s.staging_dir = data_dir / "staging";
  s.target = running_program();
  return s;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = app_context::parse_semver(a);
  auto vb = app_context::parse_semver(b);
  if (!va || !vb) return std::nullopt;
  const auto three = [](const app_context::SemVer& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(*va) != three(*vb)) return three(*va) < three(*vb) ? -1 : 1;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release comes before its release
  }
  std::string_view pa = va->pre, pb = vb->pre;
  for (;;) {
    const auto da = pa.find('.'), db = pb.find('.');
    const int c = compare_identifiers(pa.substr(0, da), pb.substr(0, db));
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if ((da == std::string_view::npos) == (db == std::string_view::npos)) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

Result<std::string> decode_public_key(std::string_view pubkey_setting) {
  auto file = base64_decode(pubkey_setting);
  if (!file) return velto_base::fail("the update public key is not base64");
  // Either the key file (comment line, key line) or the key line itself.
  std::string_view key_line = *file;
  if (file->starts_with("untrusted comment:")) {
    const auto lines = lines_of(*file);
    if (lines.size() < 2) return velto_base::fail("the update public key has no key line");
    key_line = lines[1];
  }
  auto key = key_line.size() == kKeyBytes && key_line.starts_with("Ed")
                 ? Result<std::string>(std::string(key_line))
                 : base64_decode(key_line);
  if (!key || key->size() != kKeyBytes || !key->starts_with("Ed"))
    return velto_base::fail("the update public key is not a minisign Ed25519 key");
  return key;
}

Result<std::string> public_key_id(std::string_view pubkey_setting) {
  const std::string key = VELTO_TRY(decode_public_key(pubkey_setting));
  // minisign prints the 8 id bytes as one little-endian number.
  std::string out;
  for (int i = 9; i >= 2; --i)
    out += fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
  return out;
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file,
                                    std::string_view key) {
  if (::sodium_init() < 0) return velto_base::fail("signature check unavailable");
  const auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    return velto_base::fail("the update signature is malformed");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != kSigBytes) return velto_base::fail("the update signature is malformed");
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return velto_base::fail("the update signature uses an unknown algorithm");
  if (std::memcmp(sig->data() + 2, key.data() + 2, 8) != 0)
    return velto_base::fail("the update was signed with another key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string message(data);
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0)
    return velto_base::fail("the update's signature does not match");
  // The trusted comment is signed together with the signature.
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return velto_base::fail("the update signature is malformed");
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0)
    return velto_base::fail("the update's trusted comment does not match its signature");
  return std::string(comment);
}

namespace {
// The signed comment names the version and the file it was made for: the manifest beside it is
// not signed, and could otherwise offer an older, or the running, signed program as new.
Status check_signed_offer(std::string_view trusted_comment, const Update& update,
                          std::string_view current_version) {
  const auto named = [&](std::string_view key) -> Result<std::string_view> {
    std::optional<std::string_view> found;
    for (const std::string_view field : split_fields(trusted_comment)) {
      if (!field.starts_with(key) || field.size() <= key.size() || field[key.size()] != ':') continue;
      // Two values would leave it to the reader which one was meant.
      if (found) return velto_base::fail(fmt::format("the update's signature names more than one {}", key));
      found = field.substr(key.size() + 1);
    }
    if (!found || found->empty())
      return velto_base::fail(fmt::format("the update's signature names no {}", key));
    return *found;
  };
  std::string_view version = VELTO_TRY(named("version"));
  if (version.starts_with('v')) version.remove_prefix(1);
  if (version != update.version)
    return velto_base::fail(
        fmt::format("the update's signature is for version {}, not the offered {}", version, update.version));
  const std::string_view file = VELTO_TRY(named("file"));
  const std::string_view offered_file = package_file_name(update.url);
  if (file != offered_file)
    return velto_base::fail(
        fmt::format("the update's signature is for the file {}, not the offered {}", file, offered_file));
  const auto order = compare_versions(version, current_version);
  if (!order || *order <= 0)
    return velto_base::fail(fmt::format("the update's version {} is not newer than the running version {}",
                                        version, current_version));
  return {};
}

// A program installed where its user cannot write (a system-wide install run by a user) is
// updated by whoever installed it: refused before anything is downloaded or staged.
Status check_replaceable(const fs::path& target) {
  const fs::path dir = target.parent_path();
  if (::access(dir.c_str(), W_OK) == 0) return {};
  return velto_base::fail(
      fmt::format("Velto is installed in {}, which this user cannot change ({}); an administrator must "
                  "install the update",
                  dir.string(), velto_base::errno_text(errno)));
}
}  // namespace

Result<std::unique_ptr<Updater>> Updater::make(UpdaterSettings settings, std::function<void()> before_exit) {
  if (settings.endpoint.empty()) return velto_base::fail("no update endpoint is configured");
  if (!settings.endpoint.starts_with("https://"))
    return velto_base::fail(fmt::format("the update endpoint {} is not an https address", settings.endpoint));
  if (settings.target.empty()) return velto_base::fail("the running program's file is unknown");
  auto key = VELTO_TRY(decode_public_key(settings.pubkey));
  return std::unique_ptr<Updater>(new Updater(std::move(settings), std::move(before_exit), std::move(key)));
}

Result<std::optional<Update>> Updater::check() const {
  const auto body = VELTO_TRY(fetch(settings_, settings_.endpoint, kMaxManifestBytes, nullptr, 30'000L));
  auto manifest = velto_json::parse_value(body);
  if (!manifest || !manifest->is_object())
    return velto_base::fail("the update manifest is not a JSON object");
  const auto* version = string_member(*manifest, "version");
  if (version == nullptr) return velto_base::fail("the update manifest names no version");
  std::string offered = version->as_string();
  if (offered.starts_with('v')) offered.erase(0, 1);
  const auto order = compare_versions(offered, settings_.current_version);
  if (!order)
    return velto_base::fail(fmt::format("the update manifest's version {} is not a version", offered));
  if (*order <= 0) return std::optional<Update>();
  const velto_json::Value* platforms = manifest->find("platforms");
  const velto_json::Value* entry =
      platforms != nullptr && platforms->is_object() ? platforms->find(settings_.platform) : nullptr;
  if (entry == nullptr || !entry->is_object())
    return velto_base::fail(fmt::format("the update manifest has no package for {}", settings_.platform));
  const auto* url = string_member(*entry, "url");
  const auto* signature = string_member(*entry, "signature");
  if (url == nullptr || signature == nullptr)
    return velto_base::fail("the update manifest's package has no url or no signature");
  Update update;
  update.version = offered;
  update.url = url->as_string();
  update.signature = signature->as_string();
  if (const auto* notes = string_member(*manifest, "notes")) update.notes = notes->as_string();
  if (const auto* date = string_member(*manifest, "pub_date")) update.date = date->as_string();
  return std::optional<Update>(std::move(update));
}

Status Updater::download_and_install(const Update& update, const ChunkFn& on_chunk,
                                     const std::function<void()>& on_done) const {
  VELTO_TRY(check_replaceable(settings_.target));
  const auto package =
      VELTO_TRY(fetch(settings_, update.url, settings_.max_package_bytes, &on_chunk, 300'000L));
  if (on_done) on_done();
  auto signature_file = base64_decode(update.signature);
  if (!signature_file) return velto_base::fail("the update signature is not base64");
  const std::string comment = VELTO_TRY(verify_minisign(package, *signature_file, key_));
  VELTO_TRY(check_signed_offer(comment, update, settings_.current_version));

  // Staged beside the data, then renamed over the program: the old file stays whole until the
  // new one is complete.
  std::error_code ec;
  fs::create_directories(settings_.staging_dir, ec);
  if (ec) return velto_base::fail(fmt::format("create {}: {}", settings_.staging_dir.string(), ec.message()));
  const fs::path staged = settings_.staging_dir / fmt::format("velto-{}", update.version);
  VELTO_TRY(write_file_synced(staged, package));
  // A rename cannot cross file systems: then the new file is first copied beside the program.
  fs::path source = staged;
  if (std::rename(staged.c_str(), settings_.target.c_str()) != 0) {
    if (errno != EXDEV) {
      const int err = errno;
      fs::remove(staged, ec);
      return velto_base::fail(fmt::format("install the update over {}: {}", settings_.target.string(),
                                          velto_base::errno_text(err)));
    }
    const fs::path beside = settings_.target.string() + ".update";
    auto copied = write_file_synced(beside, package);
    fs::remove(staged, ec);
    if (!copied) return copied;
    if (std::rename(beside.c_str(), settings_.target.c_str()) != 0) {
      const int err = errno;
      fs::remove(beside, ec);
      return velto_base::fail(fmt::format("install the update over {}: {}", settings_.target.string(),
                                          velto_base::errno_text(err)));
    }
  }
  VLOG_INFO(kTarget, "update {} installed over {}", update.version, settings_.target.string());
  if (before_exit_) before_exit_();
  return {};
}

}  // namespace shell::updater

namespace shell::updater {
namespace {

class UpdaterCheck final : public UpdateCheck {
 public:
  explicit UpdaterCheck(UpdaterSettings settings)
      : settings_(std::make_shared<const UpdaterSettings>(std::move(settings))) {}

  void check(std::function<void(Result<std::optional<UpdateOffer>>)> done) override {
    // Detached: the thread owns all it touches, and a check still waiting at exit holds nothing up.
    auto thread = velto_base::spawn_thread({}, [settings = settings_, done] { done(check_once(*settings)); });
    if (!thread) {
      done(velto_base::fail(std::move(thread.error())));
      return;
    }
    thread->detach();
  }

 private:
  static Result<std::optional<UpdateOffer>> check_once(const UpdaterSettings& settings) {
    auto updater = VELTO_TRY(Updater::make(settings, {}));
    auto update = VELTO_TRY(updater->check());
    if (!update) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(
        UpdateOffer{update->version, settings.current_version, update->date, update->notes});
  }

  std::shared_ptr<const UpdaterSettings> settings_;
};

}  // namespace

std::shared_ptr<UpdateCheck> open_update_check(UpdaterSettings settings) {
  return std::make_shared<UpdaterCheck>(std::move(settings));
}

}  // namespace shell::updater

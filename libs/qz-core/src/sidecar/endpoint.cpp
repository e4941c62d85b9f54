#include "qz_core/sidecar/endpoint.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "private_file.hpp"
#include "record_text.hpp"
#include "sidecar/bind.hpp"
#include "sidecar/log_target.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace qz_core::sidecar {

namespace asio = boost::asio;
using asio::ip::tcp;
using velto_base::Error;

namespace {

std::optional<EndpointInfo> read_file_record(const std::filesystem::path& data_dir) {
  std::ifstream in(sidecar_json_path(data_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto info = endpoint_info_from_json(text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::string without_hyphens(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

}  // namespace

std::filesystem::path sidecar_json_path(const std::filesystem::path& data_dir) {
  return data_dir / "sidecar.json";
}

std::optional<std::string> read_token(const std::filesystem::path& data_dir) {
  auto info = read_file_record(data_dir);
  if (!info || info->token.empty()) return std::nullopt;
  return std::move(info->token);
}

std::optional<EndpointInfo> read_endpoint(const std::filesystem::path& data_dir) {
  auto info = read_file_record(data_dir);
  if (!info || info->base_url.empty() || info->token.empty()) return std::nullopt;
  return info;
}

std::string new_token() {
  return without_hyphens(velto_base::uuid_v4()) + without_hyphens(velto_base::uuid_v4());
}

std::string resolve_token(const std::filesystem::path& data_dir,
                          const std::optional<std::string>& env_value) {
  if (env_value && !env_value->empty()) return *env_value;
  if (auto token = read_token(data_dir)) return std::move(*token);
  return new_token();
}

std::string endpoint_json(const EndpointInfo& info) {
  std::string out = "{\n  \"base_url\": ";
  velto_json::write_string(out, info.base_url);
  out += ",\n  \"token\": ";
  velto_json::write_string(out, info.token);
  out += ",\n  \"api_version\": ";
  velto_json::write_string(out, info.api_version);
  out += "\n}";
  return out;
}

velto_base::Result<WrittenEndpoint> write_endpoint(const std::filesystem::path& data_dir, std::uint16_t port,
                                                   std::string_view token) {
  std::filesystem::path path = sidecar_json_path(data_dir);
  EndpointInfo info{"http://127.0.0.1:" + std::to_string(port), std::string(token), std::string(kApiVersion)};

  std::filesystem::path dir = path.parent_path();
  if (auto made = qz_core::detail::create_private_dirs(dir); !made)
    return std::unexpected(std::move(made.error()).context("create storage dir " + dir.string()));

  std::string bytes = endpoint_json(info);

  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto written = qz_core::detail::write_private_file(tmp, bytes); !written)
    return std::unexpected(std::move(written.error()).context("write " + tmp.string()));

  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec)
    return std::unexpected(
        velto_base::os_error(ec).context("rename " + tmp.string() + " -> " + path.string()));
  return WrittenEndpoint{std::move(info), std::move(path)};
}

std::vector<std::uint16_t> bind_candidates() {
  std::vector<std::uint16_t> ports;
  for (unsigned i = 0; i < 10; ++i) {
    unsigned port = kDefaultPort + i;
    if (port <= 0xFFFF) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

#if defined(_WIN32)
constexpr bool kReuseAddress = false;
#else
constexpr bool kReuseAddress = true;
#endif

velto_base::Result<BoundListener> bind_first_free(asio::io_context& io, std::string_view host,
                                                  std::span<const std::uint16_t> candidates) {
  if (candidates.empty()) return velto_base::fail("no candidate ports provided");
  Error last;
  for (std::uint16_t port : candidates) {
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints =
        resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) {
      last = velto_base::os_error(ec);
    } else if (endpoints.empty()) {
      last = Error("could not resolve to any address");
    } else {
      for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(io);
        tcp::endpoint endpoint = entry.endpoint();
        acceptor.open(endpoint.protocol(), ec);
        // Outside Windows the option only lets the port be bound again while connections of an
        // earlier run linger in TIME_WAIT (two listeners still cannot share it), so a restart keeps
        // its port. On Windows it would let another program take a port in use.
        if (!ec && kReuseAddress) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return BoundListener{std::move(acceptor), port};
        last = velto_base::os_error(ec);
      }
    }
    VLOG_WARN(kTarget, "qz-core API: bind {}:{} failed ({}); trying next port",
              velto_log::escape_control(host), port, last.chain());
  }
  return std::unexpected(std::move(last));
}

}  // namespace qz_core::sidecar

namespace qz_core::sidecar {

namespace vj = velto_json;
using vj::Absent;
using vj::field;

velto_base::Result<EndpointInfo> endpoint_info_from_json(std::string_view text) {
  using R = EndpointInfo;
  return qz_core::detail::read_fields_text<R>(
      text, "struct EndpointInfo", field("base_url", &R::base_url, vj::as_string, Absent::Required),
      field("token", &R::token, vj::as_string, Absent::Required),
      field("api_version", &R::api_version, vj::as_string, Absent::Required));
}

}  // namespace qz_core::sidecar

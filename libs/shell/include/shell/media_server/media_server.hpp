#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/asset_protocol/asset_protocol.hpp"
#include "velto_base/error.hpp"

namespace shell::media_server {

using velto_base::Result;

// The asset protocol for media elements. WebKitGTK plays <video> and <audio> only from http(s)
// (its GStreamer back end has no source for a custom scheme), so clips are served from
// 127.0.0.1 on a port the system picks, every address under a path prefix of a secret token made
// for this run: {origin}/{token}/{percent-encoded path}. Only GET and HEAD, only with the Host
// 127.0.0.1:{port}, only what the scope admits, with the protocol's Range answers. A wrong
// token or Host is answered 403 and never logged. No CORS headers: a page may play the media
// but cannot read it with fetch (and its policy keeps fetch off this origin as well).
class MediaServer {
 public:
  static Result<std::unique_ptr<MediaServer>> start(std::shared_ptr<asset_protocol::Scope> scope);
  virtual ~MediaServer() = default;

  // "http://127.0.0.1:{port}": what a page policy names in media-src.
  virtual std::string origin() const = 0;
  // The origin, the token and "/": a clip's address is this and its encoded path.
  virtual std::string base() const = 0;
  virtual std::uint16_t port() const = 0;
};

}  // namespace shell::media_server

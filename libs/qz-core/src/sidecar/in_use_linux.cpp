#include <cerrno>

#include "sidecar/in_use.hpp"

namespace qz_core::sidecar {

// Windows reports an add-on loaded by a running platform as a sharing or lock violation; the
// Linux counterparts (a file being executed, a busy device, refused permission) count alike.
bool is_in_use_error(const std::error_code& ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case ETXTBSY:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

}  // namespace qz_core::sidecar

#include "shell/acl/acl.hpp"
#include "shell/opener/opener.hpp"

namespace shell::opener {

bool url_allowed(std::string_view url) {
  const acl::ScopeLists* scope = acl::access_tables().area_scope("opener");
  return scope != nullptr && static_cast<bool>(acl::check_open_url(*scope, url));
}

}  // namespace shell::opener

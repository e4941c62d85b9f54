#pragma once

#include "qz_core/settings/settings.hpp"
#include "velto_base/channel.hpp"

namespace qz_core::retention {

// The retention-policy channel: the core handle holds the sender (first value: the policy of the
// settings loaded at start; then one per settings save), the retention loop a receiver.
using PolicySender = velto_base::LatestSender<settings::RetentionPolicy>;
using PolicyReceiver = velto_base::LatestReceiver<settings::RetentionPolicy>;

}  // namespace qz_core::retention

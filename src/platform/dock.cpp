/*
 * Holds the activation policy in one atomic value, Regular until first set, so threads can share
 * it without locking.
 */
#include "platform/dock.hpp"

#include <atomic>

namespace quibrelle::platform {
namespace {
std::atomic<ActivationPolicy> g_policy{ActivationPolicy::Regular};
}

void set_dock_visible(bool visible) {
  g_policy.store(visible ? ActivationPolicy::Regular : ActivationPolicy::Accessory);
}

ActivationPolicy activation_policy() { return g_policy.load(); }

}  // namespace quibrelle::platform

/*
 * Keeps the installed prober in one atomic pointer, so installing and probing may happen on
 * different threads.
 */
#include "volume/VolumeProbe.h"

#include <atomic>

namespace {
std::atomic<VolumeProber> g_prober{nullptr};
}

void SetVolumeProber(VolumeProber prober) { g_prober.store(prober); }

VolumeIdentity ProbeVolume(std::span<const std::uint8_t> bytes, std::uint8_t type) {
  const VolumeProber prober = g_prober.load();
  return prober != nullptr ? prober(bytes, type) : VolumeIdentity{};
}

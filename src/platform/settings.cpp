// The platform layer's settings.
#include "platform/settings.h"

namespace platform {
namespace {

PlatformSettings g_settings;

}  // namespace

void ConfigurePlatform(const PlatformSettings& settings) { g_settings = settings; }
const PlatformSettings& PlatformConfiguration() { return g_settings; }

}  // namespace platform

// The local machine's screen size as the settings record it: the main
// display's size in pixels, read through the display functions loaded by
// name. The foundation cannot call the platform, so it asks a provider; the
// program (and the test hosts that stand in for it) install this one once at
// start. Without the display functions nothing is installed and the size
// stays unknown (0 x 0).
#pragma once

namespace bw {

void use_main_display_size();

}  // namespace bw

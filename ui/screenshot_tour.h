// A guided tour for documentation screenshots: when the environment names a
// folder in KSV_SCREENSHOT_DIR, the client opens each of its windows in turn
// and writes a picture of the screen for each into that folder, then exits.
// Without the variable nothing happens.
#pragma once

namespace ksv {

class MainWindow;

inline constexpr const char* SCREENSHOT_DIR_ENV = "KSV_SCREENSHOT_DIR";

// Starts the tour when KSV_SCREENSHOT_DIR is set; returns at once.
void maybe_start_screenshot_tour(MainWindow& main_window);

}  // namespace ksv

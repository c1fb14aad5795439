/*
 * Gives the tour's entry point an empty body, so calling it changes nothing.
 */
#include "ui/screenshot_tour.h"

#include "ui/main_window.h"

namespace ksv {

void maybe_start_screenshot_tour(MainWindow&) {}

}  // namespace ksv

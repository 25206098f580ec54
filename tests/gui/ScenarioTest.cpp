// The scenarios every window backend runs (tests/scenarios), on real GTK widgets.
#include "gui/GtkDriver.h"
#include "scenarios/WindowScenario.h"

VANTREL_WINDOW_SCENARIOS(Gtk, GtkDriver::Make)

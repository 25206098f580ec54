// The scenarios every window backend runs (tests/scenarios), on the headless layer.
#include "scenarios/WindowScenario.h"
#include "support/HeadlessDriver.h"

VANTREL_WINDOW_SCENARIOS(Headless, HeadlessDriver::Make)

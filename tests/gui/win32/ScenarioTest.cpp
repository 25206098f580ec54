// The scenarios every window backend runs (tests/scenarios), on real Win32 dialogs.
#include "gui/win32/Win32Driver.h"
#include "scenarios/WindowScenario.h"

VANTREL_WINDOW_SCENARIOS(Win32, Win32Driver::Make)

// The command-line entries of the two interface forms: `pilvar` / `pilvar gui` (the desktop
// form), `pilvar serve` (the server form) and `pilvar set-password` (its password). Each
// form constructs the one PilvarService of the process once the launcher has checked its
// settings, hands the API routes over it to the web server, and closes it when the server
// stops.
//
// Thread-safety: fill the registry on the main thread before dispatching.
#pragma once

#include "pilvar/ui/cli/handlers.h"

namespace pilvar::ui {

// Sets `gui`, `serve` and `store_password` of the registry.
void register_ui_forms(cli::CommandHandlers& handlers);

}  // namespace pilvar::ui

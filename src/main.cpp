// Program entry of the `pilvar` command: fills the command registry, then hands the
// arguments to the dispatcher.
#include "pilvar/ui/api/ui_forms.h"
#include "pilvar/ui/cli/handlers.h"
#include "pilvar/ui/cli/main_dispatch.h"
#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/allocator.h"

int main(int argc, char** argv) {
  pilvar::tune_allocator();
  pilvar::commands::register_commands(pilvar::cli::registered_handlers());
  pilvar::ui::register_ui_forms(pilvar::cli::registered_handlers());
  return pilvar::cli::main_dispatch(argc, argv);
}

// Puts the commands of this module into the command-line registry.
#include "pilvar/ui/commands/commands.h"

namespace pilvar::commands {

namespace {

// Each command builds its own service and closes it when done, also after a failure.
template <class Args>
cli::CommandHandler<Args> with_service(int (*command)(PilvarService&, const Args&, cli::CliIo&)) {
  return [command](const Args& args, cli::CliIo& io) {
    PilvarService service;
    const int status = command(service, args, io);
    service.close();
    return status;
  };
}

}  // namespace

void register_commands(cli::CommandHandlers& handlers) {
  handlers.discover = with_service(&cmd_discover);
  handlers.scan = with_service(&cmd_scan);
  handlers.report = with_service(&cmd_report);
  handlers.dedupe = with_service(&cmd_dedupe);
  handlers.media = with_service(&cmd_media);
  handlers.dupes = with_service(&cmd_dupes);
  handlers.clutter = with_service(&cmd_clutter);
}

}  // namespace pilvar::commands

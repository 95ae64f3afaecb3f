// Puts the commands of this module into the command-line registry.
#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/terminal_text.h"

namespace pilvar::commands {

namespace {

using services::InventoryAccess;

// Each command builds its own service and closes it when done, also after a failure. A
// command that changes the inventory first makes sure it may; readers take no lock, so
// they run beside a writer.
template <class Args>
cli::CommandHandler<Args> with_service(int (*command)(PilvarService&, const Args&, cli::CliIo&),
                                       InventoryAccess (*access_of)(const Args&)) {
  return [command, access_of](const Args& args, cli::CliIo& io) {
    const InventoryAccess access = access_of(args);
    PilvarService service(std::nullopt, {}, access);
    int status =
        access == InventoryAccess::write ? require_writable_inventory(service, io) : EXIT_OK;
    if (status == EXIT_OK) status = command(service, args, io);
    service.close();
    return status;
  };
}

template <class Args>
InventoryAccess reads(const Args&) {
  return InventoryAccess::read;
}

template <class Args>
InventoryAccess writes(const Args&) {
  return InventoryAccess::write;
}

// A dry run only plans.
InventoryAccess dupes_access(const cli::DupesArgs& args) {
  return args.apply ? InventoryAccess::write : InventoryAccess::read;
}

// Listing or showing roles reads; setting one changes the settings, which a writer owns.
InventoryAccess role_access(const cli::RoleArgs& args) {
  return args.role ? InventoryAccess::write : InventoryAccess::read;
}

InventoryAccess sync_access(const cli::SyncArgs& args) {
  return args.apply ? InventoryAccess::write : InventoryAccess::read;
}

// Listing, estimating and a merge plan without --yes only read.
InventoryAccess library_access(const cli::LibraryArgs& args) {
  switch (args.action) {
    case cli::LibraryArgs::Action::list:
      return InventoryAccess::read;
    case cli::LibraryArgs::Action::build:
      return args.estimate ? InventoryAccess::read : InventoryAccess::write;
    case cli::LibraryArgs::Action::merge:
      return args.yes ? InventoryAccess::write : InventoryAccess::read;
    case cli::LibraryArgs::Action::create:
      break;
  }
  return InventoryAccess::write;
}

}  // namespace

int require_writable_inventory(const PilvarService& service, cli::CliIo& io) {
  if (service.inventory_read_only()) {
    io.err << "The inventory " << terminal_safe(service.ctx().paths.database_path.string())
           << " is read-only, so this command cannot change it." << std::endl;
    return EXIT_FAILED;
  }
  if (!service.holds_inventory()) {
    io.err << "Another Pilvar process is working on this inventory ("
           << terminal_safe(service.ctx().paths.database_path.string())
           << "). Try again when it has finished." << std::endl;
    return EXIT_BUSY;
  }
  return EXIT_OK;
}

void register_commands(cli::CommandHandlers& handlers) {
  handlers.discover = with_service(&cmd_discover, &reads<cli::DiscoverArgs>);
  handlers.scan = with_service(&cmd_scan, &writes<cli::ScanArgs>);
  handlers.report = with_service(&cmd_report, &reads<cli::ReportArgs>);
  handlers.dedupe = with_service(&cmd_dedupe, &writes<cli::DedupeArgs>);
  handlers.media = with_service(&cmd_media, &writes<cli::MediaArgs>);
  handlers.dupes = with_service(&cmd_dupes, &dupes_access);
  handlers.clutter = with_service(&cmd_clutter, &reads<cli::ClutterArgs>);
  handlers.compare = with_service(&cmd_compare, &writes<cli::CompareArgs>);
  handlers.verify = with_service(&cmd_verify, &writes<cli::VerifyArgs>);
  handlers.coverage = with_service(&cmd_coverage, &writes<cli::CoverageArgs>);
  handlers.role = with_service(&cmd_role, &role_access);
  handlers.sync = with_service(&cmd_sync, &sync_access);
  handlers.library = with_service(&cmd_library, &library_access);
}

}  // namespace pilvar::commands

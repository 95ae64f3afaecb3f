// `discover` and `scan`.
#include <filesystem>
#include <ostream>

#include "pilvar/ui/commands/commands.h"
#include "pilvar/util/classify.h"
#include "pilvar/util/terminal_text.h"
#include "pilvar/util/user_paths.h"

namespace pilvar::commands {

namespace fs = std::filesystem;

namespace {

// Characters (code points) of UTF-8 text: what the column padding counts.
std::size_t text_width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For "é", stored as C3 A9,
    // C3 is counted and A9 is not, giving a width of 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t w = text_width(s);
  // Text that is already wide enough is returned whole, never cut; the test also keeps the
  // unsigned subtraction from wrapping.
  if (w < width) out.append(width - w, ' ');
  return out;
}

}  // namespace

// Gives one absolute form with links resolved, so that two spellings of a path can be compared.
// Parts that do not exist yet are kept, and on an error it falls back to a simpler form instead of
// throwing.
fs::path resolve_user_path(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_user(path)), ec);
  // After an error absolute() returns an empty path, so p is set again from the expanded text.
  if (ec) p = fs::path(expand_user(path));
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

// Both sides are resolved before they are compared, so links and relative paths still match. The
// match must be exact: a folder inside a location is not found. On failure the message is already
// printed and callers need only return.
std::optional<db::Drive> find_location(PilvarService& service, std::string_view path,
                                       cli::CliIo& io) {
  const fs::path wanted = resolve_user_path(path);
  const std::vector<db::Drive> drives = service.list_drives();
  for (const db::Drive& d : drives) {
    if (d.mount_path && !d.mount_path->empty() && resolve_user_path(*d.mount_path) == wanted) {
      return d;
    }
  }
  io.out.flush();
  io.err << "Not a registered location: " << terminal_safe(wanted.string()) << "\n";
  if (drives.empty()) {
    io.err << "  No location is registered yet; add one with: pilvar scan PATH\n";
  } else {
    io.err << "  Registered locations:\n";
    for (const db::Drive& d : drives) {
      io.err << "    " << terminal_safe(d.mount_path.value_or("?")) << "  ("
             << terminal_safe(d.label) << ")\n";
    }
  }
  io.err.flush();
  return std::nullopt;
}

int cmd_discover(PilvarService& service, const cli::DiscoverArgs&, cli::CliIo& io) {
  for (const inventory::DiscoveredDrive& d : service.discover()) {
    // The label is cleaned before it is padded, so the width is that of the text really shown.
    io.out << "  " << pad_right(terminal_safe(d.label), 24) << " "
           << terminal_safe(d.mount_path.string()) << "  (" << human_size(d.total_bytes) << ")\n";
  }
  io.out.flush();
  return 0;
}

int cmd_scan(PilvarService& service, const cli::ScanArgs& args, cli::CliIo& io) {
  const fs::path path = resolve_user_path(args.path);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    io.err << "Path not found: " << terminal_safe(path.string()) << std::endl;
    return 2;
  }
  const std::optional<std::int64_t> drive_id = service.register_path(path.string());
  const std::optional<db::Drive> drive =
      drive_id ? service.get_drive(*drive_id) : std::optional<db::Drive>();
  if (!drive) {
    io.err << "Could not register that path." << std::endl;
    return 2;
  }
  if (!args.folders.empty()) {
    io.out << "Scanning " << args.folders.size() << " folder(s) under "
           << terminal_safe(drive->label) << "\u2026" << std::endl;
  } else {
    io.out << "Scanning " << terminal_safe(drive->label) << " (" << terminal_safe(path.string())
           << ")\u2026" << std::endl;
  }
  // The --full switch is passed on inverted, and an empty folder list means the whole path is
  // scanned.
  const bool started =
      service.start_scan(*drive_id, path.string(), drive->label, !args.full, args.folders);
  return job_exit_status(_run_and_wait(started, service, io.out, progress_for(io)));
}

}  // namespace pilvar::commands

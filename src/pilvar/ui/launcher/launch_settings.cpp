/*
 * Turns optional environment values, passed in as arguments, into the choice of window or browser
 * and the port.
 */
#include <charconv>

#include "pilvar/ui/launcher/launcher.h"

namespace pilvar::ui {

bool resolve_native(std::optional<bool> native, const std::optional<std::string>& ui_env) {
  if (native) return *native;
  return !(ui_env && *ui_env == "web");
}

PortChoice resolve_port(int fallback, const std::optional<std::string>& port_env) {
  if (!port_env) return {fallback, {}};
  const std::string& text = *port_env;
  int port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // from_chars stops at the first character it cannot use: "80a" parses as 80, and only ptr != end
  // refuses it.
  if (text.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
    return {0, "PILVAR_PORT must be a whole number from 1 to 65535 (it is \"" + text + "\")."};
  }
  return {port, {}};
}

}  // namespace pilvar::ui

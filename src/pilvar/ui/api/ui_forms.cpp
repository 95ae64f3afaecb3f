#include "pilvar/ui/api/ui_forms.h"

#include <memory>

#include "pilvar/services/app_service.h"
#include "pilvar/ui/api/api_routes.h"
#include "pilvar/ui/http/auth_store.h"
#include "pilvar/ui/launcher/launcher.h"

namespace pilvar::ui {

namespace {

// Builds the service only when the launcher asks for the routes, that is after it has
// accepted its settings (port, password): a form that refuses to start opens no database.
class ServiceHolder {
 public:
  RouteRegistrar registrar() {
    return [this](ApiRouter& router) {
      service_ = std::make_unique<services::PilvarService>();
      register_api_routes(router, *service_);
    };
  }
  ~ServiceHolder() {
    if (service_) service_->close();
  }

 private:
  std::unique_ptr<services::PilvarService> service_;
};

}  // namespace

void register_ui_forms(cli::CommandHandlers& handlers) {
  handlers.gui = [] {
    ServiceHolder holder;
    return launch_gui(GuiOptions{}, holder.registrar());
  };
  handlers.serve = [](const cli::ServeArgs& args, cli::CliIo&) {
    ServiceHolder holder;
    ServeOptions options;
    options.host = args.host;
    options.port = args.port;
    options.tls_cert = args.cert;
    options.tls_key = args.key;
    return launch_server(options, holder.registrar());
  };
  handlers.store_password = [](const std::filesystem::path& support_dir,
                               const std::string& password) {
    set_password(support_dir, password);
  };
}

}  // namespace pilvar::ui

// The API routes over a real service for the route tests: a system whose volume list the
// test sets (every folder reports the same capacity), an opener that only records what it
// was asked to open, and requests dispatched straight to the router.
//
// Thread-safety: the recorded openings are guarded; the rest is used on the test's thread.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pilvar/platform/volumes.h"
#include "pilvar/services/service_test_fixture.h"
#include "pilvar/ui/api/api_routes.h"

namespace pilvar::ui::test {

class FakeVolumes : public platform::Volumes {
 public:
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> volume_roots() const override { return roots; }
  std::optional<platform::VolumeSpace> space(const std::filesystem::path&) const override {
    return platform::VolumeSpace{1000, 400};
  }
  std::optional<std::string> volume_uuid(const std::filesystem::path&) const override {
    return std::nullopt;
  }
  bool is_removable(const std::filesystem::path&) const override { return false; }
  std::string boot_volume_label() const override { return "Computer"; }
};

class ApiTest : public services::test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    services::ServiceEnvironment env;
    env.volumes = &volumes_;
    env.launch = [this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> lock(launched_mu_);
      launched_.push_back(argv);
      return true;
    };
    router_.set_form(form_);
    register_api_routes(router_, service(std::move(env)));
  }

  ApiResponse get(const std::string& path, std::multimap<std::string, std::string> query = {}) {
    return router_.dispatch("GET", path, "", "", std::move(query));
  }
  ApiResponse post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    return router_.dispatch("POST", path, body.dump(), "application/json", {});
  }

  // One row of a table of requests: a GET with its query, or a POST with its body, and the
  // status it must answer.
  struct RequestCase {
    const char* what;
    std::string method, path;
    nlohmann::json body;
    std::multimap<std::string, std::string> query;
    int status;
  };
  ApiResponse send(const RequestCase& c) {
    return c.method == "GET" ? get(c.path, c.query) : post(c.path, c.body);
  }

  std::vector<std::vector<std::string>> launched() {
    std::lock_guard<std::mutex> lock(launched_mu_);
    return launched_;
  }

  // The form the routes serve; a fixture for the server form sets it before SetUp.
  ServedForm form_ = ServedForm::desktop;
  FakeVolumes volumes_;
  std::mutex launched_mu_;
  std::vector<std::vector<std::string>> launched_;
  ApiRouter router_;
};

}  // namespace pilvar::ui::test

// Test support for the application service: a temporary PILVAR_HOME (restored afterwards),
// a folder tree to scan, and waiting for the job runner.
// Thread-safety: single-threaded test use only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pilvar/services/app_service.h"

namespace pilvar::services::test {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "pilvar-svc-XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    root_ = std::filesystem::path(tmpl);
    if (const char* old = std::getenv("PILVAR_HOME")) old_home_ = old;
    ::setenv("PILVAR_HOME", (root_ / "support").c_str(), 1);
    data_ = root_ / "data";
    std::filesystem::create_directories(data_);
  }

  void TearDown() override {
    service_.reset();
    if (old_home_) {
      ::setenv("PILVAR_HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("PILVAR_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  PilvarService& service(ServiceEnvironment env = {}) {
    if (!service_) service_ = std::make_unique<PilvarService>(std::nullopt, std::move(env));
    return *service_;
  }
  void reopen(ServiceEnvironment env = {}) {
    service_.reset();
    service(std::move(env));
  }

  // Writes `size` bytes at data/<rel>, creating folders.
  std::filesystem::path write_file(const std::string& rel, std::size_t size) {
    const std::filesystem::path p = data_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }

  // Waits (up to 20 s) for the running job to end and returns its final state.
  JobState wait_for_job() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service().jobs().is_busy()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job hangs");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return service().job_state();
  }

  // Registers data/<rel> and scans it to completion; returns the drive id.
  std::int64_t scan_folder(const std::string& rel, const std::string& label) {
    const std::filesystem::path p = data_ / rel;
    std::optional<std::int64_t> id = service().register_path(p.string());
    if (!id) throw std::runtime_error("cannot register " + p.string());
    if (!service().start_scan(*id, p.string(), label)) throw std::runtime_error("busy");
    wait_for_job();
    return *id;
  }

  std::int64_t count(const std::string& sql) {
    return service().with_repos([&sql](db::RepositoryBundle& repos) {
      db::Statement st = repos.db.prepare(sql);
      return st.step() ? st.get_int(0) : -1;
    });
  }

  std::filesystem::path root_;
  std::filesystem::path data_;
  std::optional<std::string> old_home_;
  std::unique_ptr<PilvarService> service_;
};

}  // namespace pilvar::services::test

#pragma once

// A test fixture with one scripted HTTP peer per test suite and a cloud client aimed at it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sdk/client.hpp"
#include "unit/http_test_peer.hpp"

namespace qm::test {

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("qm_sdk_peer_" + std::to_string(getpid()) + "_" + std::to_string(++suites_));
    std::filesystem::create_directories(dir_);
    peer_ = new ScriptedPeer(dir_);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { peer_->log(); }  // no request leaks into the next test

  static sdk::CloudClient cloud() {
    sdk::CloudClientConfig config;
    config.base_url = peer_->url("/api");
    config.bearer_token = "tok";
    auto c = sdk::build_cloud_client(std::move(config));
    if (!c) std::abort();
    return std::move(*c);
  }
  // The requests since the last look, which must number `n`.
  static nlohmann::json requests(std::size_t n) {
    auto log = peer_->log();
    EXPECT_EQ(log.size(), n) << log.dump();
    return log;
  }
  static nlohmann::json reply(int status, const std::string& body) {
    return {{"status", status}, {"body", body}};
  }
  static std::optional<std::string> header(const nlohmann::json& r, std::string_view name) {
    return ScriptedPeer::header(r, name);
  }

  static inline std::filesystem::path dir_;
  static inline ScriptedPeer* peer_ = nullptr;
  static inline int suites_ = 0;
};

}  // namespace qm::test

#include "sdk/ssh_keys.hpp"

#include <gtest/gtest.h>

#include "unit/sdk/peer_fixture.hpp"

namespace {

using json = nlohmann::json;
using qm::sdk::SdkError;

TEST(SshKeys, PrivateKeyArmour) {
  struct Case {
    std::string text;
    bool private_key;
  };
  for (const auto& c : std::vector<Case>{
           {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH laptop", false},
           {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE "
            "KEY-----\n",
            true},
           {"-----BEGIN RSA PRIVATE KEY-----\r\nMIIE\r\n", true},
           {"-----BEGIN PRIVATE KEY-----", true},
           {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
           {"  -----BEGIN EC PRIVATE KEY----- MHcCAQEE", true},
           {"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----", false},
           {"---- BEGIN SSH2 PUBLIC KEY ----\nAAAA\n---- END SSH2 PUBLIC KEY ----", false},
           {"-----BEGIN \nPRIVATE KEY-----", false},
       }) {
    EXPECT_EQ(qm::sdk::holds_private_key_armour(c.text), c.private_key) << c.text;
  }
}

class SshKeysTest : public qm::test::PeerTest {};

TEST_F(SshKeysTest, Requests) {
  peer_->script(json::array({reply(
      200,
      R"({"items":[{"id":"ssh_key_1","name":"a","keyType":"ssh-ed25519","fingerprint":"SHA256:x","createdAt":"t","lastUsedAt":null},)"
      R"(["ssh_key_2","b","ssh-rsa","SHA256:y","t","u"]]})")}));
  auto keys = qm::sdk::list_ssh_keys(cloud());
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_FALSE((*keys)[0].last_used_at);
  EXPECT_EQ((*keys)[1].last_used_at, "u");
  auto r = requests(1)[0];
  EXPECT_EQ(r["path"], "/api/platform/v1/users/me/ssh-keys");
  EXPECT_EQ(header(r, "Accept"), "application/json");

  peer_->script(json::array({reply(
      201,
      R"({"id":"ssh_key_3","name":"n","keyType":"ssh-ed25519","fingerprint":"f","createdAt":"t"})")}));
  auto added = qm::sdk::register_ssh_key(cloud(), "n", "ssh-ed25519 AAAA");
  ASSERT_TRUE(added) << added.error().text();
  r = requests(1)[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["body"], R"({"name":"n","publicKey":"ssh-ed25519 AAAA"})");

  peer_->script(json::array({reply(200, R"({"id":"ssh_key_3"})")}));
  auto partial = qm::sdk::register_ssh_key(cloud(), "n", "k");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text(), "missing field `name` at line 1 column 18");
  requests(1);

  peer_->script(json::array({reply(204, "")}));
  ASSERT_TRUE(qm::sdk::delete_ssh_key(cloud(), "ssh_key_1/.."));
  EXPECT_EQ(requests(1)[0]["path"], "/api/platform/v1/users/me/ssh-keys/ssh_key_1%2F..");
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(qm::sdk::delete_ssh_key(cloud(), bad));
  requests(0);
}

}  // namespace

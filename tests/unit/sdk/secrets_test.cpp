#include "sdk/secrets.hpp"

#include <gtest/gtest.h>

#include "unit/sdk/peer_fixture.hpp"

namespace {

using json = nlohmann::json;
using qm::sdk::SdkError;
using namespace qm::sdk::secrets;

TEST(SecretsRecords, ListReply) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"items":[],"pagination":{"total":0}})", ""},
          {R"({"pagination":{"total":-1,"next":null},"items":[{"name":"A","id":"s1","createdAt":"t","x":1}]})",
           ""},
          {R"({"items":[],"pagination":{"total":2147483647}})", ""},
          {R"({"items":[],"pagination":{"total":2147483648}})", "pagination.total: "},
          {R"({"items":[]})", "missing field `pagination`"},
          {R"({"items":[{"id":"s1","name":"A"}],"pagination":{"total":1}})",
           "items[0]: missing field `createdAt`"},
          {R"({"items":{},"pagination":{"total":1}})", "items: "},
          {R"({"items":[],"items":[],"pagination":{"total":1}})", "duplicate field `items`"},
      }) {
    auto r = qm::support::decode_json_path<SecretsList>(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(SecretsRecords, UpsertReplyForms) {
  auto one = decode_upsert_secret_response(R"({"id":"s1","name":"A","createdAt":"t"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<UpsertSecretResponse::Single>(one->value).secret.id, "s1");
  auto many = decode_upsert_secret_response(R"([{"id":"s1","name":"A","createdAt":"t"}])");
  ASSERT_TRUE(many);
  EXPECT_EQ(std::get<UpsertSecretResponse::Multiple>(many->value).secrets.size(), 1u);
  auto none = decode_upsert_secret_response("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<UpsertSecretResponse::Multiple>(none->value).secrets.empty());
  for (const char* bad : {R"({"name":"A","createdAt":"t"})", "", "7"}) {
    auto r = decode_upsert_secret_response(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(),
              "data did not match any variant of untagged enum UpsertSecretResponse");
  }
}

TEST(SecretsRecords, PayloadAndBuilders) {
  EXPECT_EQ(secrets_payload_json({SecretsPayload::Single{{"A", "1"}}}),
            R"({"name":"A","value":"1"})");
  EXPECT_EQ(secrets_payload_json({SecretsPayload::Multiple{{{"B", "x\"y"}, {"A", ""}}}}),
            R"([{"name":"B","value":"x\"y"},{"name":"A","value":""}])");

  auto missing = ListSecretsRequestBuilder().organization_id("o").build();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "`project_id` must be initialized");
  EXPECT_EQ(
      UpsertSecretsRequestBuilder().organization_id("o").project_id("p").build().error().text(),
      "`secrets` must be initialized");
  EXPECT_EQ(DeleteSecretRequestBuilder().build().error().text(),
            "`organization_id` must be initialized");
  auto ok = ListSecretsRequestBuilder().organization_id("o").project_id("p").page_size(5).build();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->next);
  EXPECT_EQ(ok->page_size, 5);
}

class SecretsTest : public qm::test::PeerTest {};

TEST_F(SecretsTest, ListPageQueryAndPath) {
  peer_->script(json::array({reply(200, R"({"items":[],"pagination":{"total":0}})")}));
  ListSecretsRequest req{"org 1", "p/1", "abc", std::nullopt, 100};
  auto page = list_secret_page(cloud(), req);
  ASSERT_TRUE(page) << page.error().text();
  auto r = requests(1)[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"],
            "/api/platform/v1/organizations/org%201/projects/p%2F1/secrets?next=abc&pageSize=100");
}

TEST_F(SecretsTest, ListAllFollowsTheCursor) {
  peer_->script(json::array({
      reply(
          200,
          R"({"items":[{"id":"1","name":"A","createdAt":"t"}],"pagination":{"total":3,"next":"c1"}})"),
      reply(
          200,
          R"({"items":[{"id":"2","name":"B","createdAt":"t"}],"pagination":{"total":3,"next":"c2"}})"),
      reply(
          200,
          R"({"items":[{"id":"3","name":"C","createdAt":"t"}],"pagination":{"total":3,"next":""}})"),
  }));
  auto all = list_all_secrets(cloud(), "o", "p");
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].name, "C");
  auto log = requests(3);
  EXPECT_EQ(log[0]["path"], "/api/platform/v1/organizations/o/projects/p/secrets?pageSize=100");
  EXPECT_EQ(log[1]["path"],
            "/api/platform/v1/organizations/o/projects/p/secrets?next=c1&pageSize=100");
  EXPECT_EQ(log[2]["path"],
            "/api/platform/v1/organizations/o/projects/p/secrets?next=c2&pageSize=100");
}

TEST_F(SecretsTest, ListAllStopsOnARepeatedCursorOrThePageLimit) {
  const std::string page = R"({"items":[],"pagination":{"total":0,"next":"same"}})";
  peer_->script(json::array({reply(200, page), reply(200, page)}));
  auto looped = list_all_secrets(cloud(), "o", "p");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().text(),
            "failed to list secrets: exceeded pagination limit of 10000 pages");
  requests(2);

  peer_->script(json::array({
      reply(200, R"({"items":[],"pagination":{"total":0,"next":"a"}})"),
      reply(200, R"({"items":[],"pagination":{"total":0,"next":"b"}})"),
      reply(200, R"({"items":[],"pagination":{"total":0,"next":"c"}})"),
  }));
  auto limited = list_all_secrets(cloud(), "o", "p", 100, 3);
  ASSERT_FALSE(limited);
  ASSERT_TRUE(limited.error().stopped());
  EXPECT_EQ(limited.error().text(), "failed to list secrets: exceeded pagination limit of 3 pages");
  requests(3);
}

TEST_F(SecretsTest, UpsertAndDelete) {
  peer_->script(json::array({reply(200, R"([{"id":"s1","name":"A","createdAt":"t"}])")}));
  UpsertSecretsRequest req{"o", "p", {SecretsPayload::Multiple{{{"A", "1"}}}}};
  auto stored = upsert_secrets(cloud(), req);
  ASSERT_TRUE(stored) << stored.error().text();
  auto r = requests(1)[0];
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["body"], R"([{"name":"A","value":"1"}])");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");

  peer_->script(json::array({reply(204, "")}));
  ASSERT_TRUE(delete_secret(cloud(), {"o", "p", "id/x"}));
  r = requests(1)[0];
  EXPECT_EQ(r["method"], "DELETE");
  EXPECT_EQ(r["path"], "/api/platform/v1/organizations/o/projects/p/secrets/id%2Fx");

  for (const char* bad : {"", ".", ".."}) {
    auto refused = delete_secret(cloud(), {"o", "p", bad});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<SdkError::ClientError>());
    EXPECT_FALSE(list_secret_page(cloud(), {bad, "p"}));
  }
  requests(0);
}

TEST_F(SecretsTest, StatusFailures) {
  struct Case {
    int status;
    std::string body;
    std::size_t variant;
  };
  for (const auto& c : std::vector<Case>{
           {401, "", SdkError(SdkError::Authentication{}).index()},
           {403, "", SdkError(SdkError::Authorization{}).index()},
           {500, "", SdkError(SdkError::ServerError{}).index()},
           {422, R"({"message":"bad"})", SdkError(SdkError::ServerError{}).index()},
       }) {
    peer_->script(json::array({reply(c.status, c.body)}));
    auto r = list_secret_page(cloud(), {"o", "p"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index(), c.variant) << c.status;
    requests(1);
  }
}

}  // namespace

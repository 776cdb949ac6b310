/*
 * Exercises the document parsing client: upload a file, request a parse, then read the result from
 * an event stream. Pure helpers for the base URL, the request body and the joining of chunks are
 * tested first. The fixture tests script one reply, make one call and take the recorded request
 * before the next round. The failure tables separate errors in the transport from replies that
 * arrived but cannot be used.
 */
#include "sdk/documents.hpp"

#include <gtest/gtest.h>

#include "unit/sdk/peer_fixture.hpp"

namespace {

using json = nlohmann::json;
using qm::sdk::DocumentError;

// Three trailing slashes collapse before /documents/v2 is added. The parsing options are the same
// for both sources, and page_range appears in the body when a range is given.
TEST(Documents, ServiceBaseAndBody) {
  EXPECT_EQ(qm::sdk::document_service_base("https://api.example///"),
            "https://api.example/documents/v2");
  EXPECT_EQ(
      qm::sdk::parse_request_body({qm::sdk::ParseSource::FileId{"f1"}}, std::nullopt),
      R"({"file_id":"f1","parsing_options":{"chunking_strategy":"fragment","table_output_mode":"markdown"}})");
  EXPECT_EQ(
      qm::sdk::parse_request_body({qm::sdk::ParseSource::FileUrl{"https://x/a.pdf"}}, "1-3"),
      R"({"file_url":"https://x/a.pdf","page_range":"1-3","parsing_options":{"chunking_strategy":"fragment","table_output_mode":"markdown"}})");
}

// A null pointer gives no value, while an empty array gives an empty string. In the mixed array
// the bare string and the numeric content are skipped without leaving a separator, so "x" and "y"
// join as "x\n\ny".
TEST(Documents, JoinChunkContents) {
  EXPECT_FALSE(qm::sdk::join_chunk_contents(nullptr));
  json empty = json::array();
  EXPECT_EQ(qm::sdk::join_chunk_contents(&empty), "");
  json mixed = json::parse(R"(["bare", {"content": 5}, {"content": "x"}, {"content": "y"}])");
  EXPECT_EQ(qm::sdk::join_chunk_contents(&mixed), "x\n\ny");
}

class DocumentsTest : public qm::test::PeerTest {
 protected:
  static qm::support::HttpClient http() {
    qm::support::ClientOptions options;
    // Answers each lookup with nothing, so variables set on the machine running the tests cannot
    // reach the client through this hook.
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto c = qm::support::HttpClient::build(std::move(options));
    // GoogleTest's ASSERT macros need a function returning void, so a failed build aborts here
    // instead.
    if (!c) std::abort();
    return std::move(*c);
  }
  static std::string base() { return peer_->url("/documents/v2"); }
  static json sse(std::vector<std::string> chunks) {
    // json::array keeps the headers a list of pairs; nlohmann would turn a plain braced list of
    // string-first pairs into an object.
    return {{"headers", json::array({json::array({"Content-Type", "text/event-stream"})})},
            {"chunks", std::move(chunks)}};
  }
};

TEST_F(DocumentsTest, UploadSendsOneFilePart) {
  peer_->script(json::array({reply(200, R"({"file_id":"f1","size":3})")}));
  // The explicit length keeps the zero byte; without it the string would end after "a" and the
  // test would not cover binary content.
  auto content = std::make_shared<const std::string>("a\0b", 3);
  auto id = qm::sdk::upload_document(http(), base(), "re\"port.pdf", content);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "f1");
  auto r = requests(1)[0];
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["path"], "/documents/v2/files");
  std::string ctype = *header(r, "Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/form-data; boundary="));
  // The boundary is read back from the header, so the body check holds for whatever value the
  // client picked.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  // Compares the whole body byte for byte: one part, the quote in the file name written as %22 so
  // it cannot end the quoted parameter, and the closing boundary with its final line break.
  EXPECT_EQ(r["body"], "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"re%22port.pdf\"\r\n\r\n" +
                           std::string("a\0b", 3) + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(r["body"].get<std::string>().size()));
}

TEST_F(DocumentsTest, ReplyFailures) {
  struct Case {
    json reply;
    std::string error;
    // True when the error must hold DocumentError::Transport. Valid JSON without a string file_id
    // is not a transport error, but a body that is not JSON is, even with status 200.
    bool transport;
  };
  for (const auto& c : std::vector<Case>{
           {reply(413, "too big"), "Upload failed (413 Payload Too Large): too big", false},
           {reply(200, R"({"file_id":7})"), "Upload response missing file_id", false},
           {reply(200, R"(["file_id"])"), "Upload response missing file_id", false},
           {reply(200, "not json"), "error decoding response body", true},
       }) {
    peer_->script(json::array({c.reply}));
    auto id =
        qm::sdk::upload_document(http(), base(), "a", std::make_shared<const std::string>("x"));
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().text().starts_with(c.error)) << id.error().text();
    EXPECT_EQ(std::holds_alternative<DocumentError::Transport>(id.error().value), c.transport);
    requests(1);
  }
  // An unregistered status still renders, and the empty body leaves the text ending in a colon and
  // a space.
  peer_->script(json::array({reply(599, "")}));
  auto parse =
      qm::sdk::request_parse(http(), base(), {qm::sdk::ParseSource::FileId{"f"}}, std::nullopt);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().text(), "Parse request failed (599 <unknown status code>): ");
  requests(1);
  // A null parse_id counts as missing, the same as an upload reply whose file_id has the wrong
  // type.
  peer_->script(json::array({reply(200, R"({"parse_id":null})")}));
  parse = qm::sdk::request_parse(http(), base(), {qm::sdk::ParseSource::FileId{"f"}}, std::nullopt);
  EXPECT_EQ(parse.error().text(), "Parse response missing parse_id");
  requests(1);
}

TEST_F(DocumentsTest, ResultStream) {
  struct Case {
    json reply;
    // Set when the call must succeed, even with empty text; nullopt means failure, with error as
    // the expected start of the message.
    std::optional<std::string> markdown;
    std::string error;
  };
  // The first result event decides: the parse_failed after parse_done in the first row is ignored.
  // A parse_done with unreadable data or chunks that are no array succeeds with empty text, while
  // a parse_failed whose error is not a string becomes "unknown error". Progress, unnamed events
  // and keep-alive comments yield no result.
  for (const auto& c : std::vector<Case>{
           {sse({"event: parse_progress\ndata: {}\n\n",
                 "event: parse_done\ndata: {\"chunks\":[{\"content\":\"# "
                 "A\"},{\"content\":\"b\"}]}\n\n",
                 "event: parse_failed\ndata: {\"error\":\"late\"}\n\n"}),
            "# A\n\nb", ""},
           {sse({"event: parse_done\ndata: not json\n\n"}), "", ""},
           {sse({"event: parse_done\ndata: {\"chunks\":{}}\n\n"}), "", ""},
           {sse({"event: parse_failed\ndata: {\"error\":\"corrupt pdf\"}\n\n"}), std::nullopt,
            "Parse failed: corrupt pdf"},
           {sse({"event: parse_failed\ndata: {\"error\":3}\n\n"}), std::nullopt,
            "Parse failed: unknown error"},
           {sse({"data: {}\n\n", ": keep-alive\n\n"}), std::nullopt,
            "Parse stream ended without a result event"},
           // The stream ends inside its result event: no result, not an empty one.
           {sse({"event: parse_done\ndata: {\"chunks\":[{\"content\":\"x\"}"}), std::nullopt,
            "Parse stream ended without a result event"},
           {reply(404, "no such parse"), std::nullopt,
            "SSE stream failed (404 Not Found): no such parse"},
           {[] {
              // JSON text cannot carry a lone 0xFF byte, so it is spelled out as \xff and the
              // reply is marked as escaped. The expected UTF8 error relies on the raw byte
              // reaching the client; the spelled-out characters would be valid text and give an
              // empty result, like the "not json" row.
              auto r = sse({"event: parse_done\ndata: \\xff\n\n"});
              r["escaped"] = true;
              return r;
            }(),
            std::nullopt, "SSE stream error: UTF8 error"},
       }) {
    peer_->script(json::array({c.reply}));
    auto md = qm::sdk::await_parse_result(http(), base(), "p 1");
    auto r = requests(1)[0];
    EXPECT_EQ(r["path"], "/documents/v2/parse/p%201");
    EXPECT_EQ(header(r, "Accept"), "text/event-stream");
    if (c.markdown) {
      ASSERT_TRUE(md) << md.error().text();
      EXPECT_EQ(*md, *c.markdown);
    } else {
      ASSERT_FALSE(md) << *md;
      EXPECT_TRUE(md.error().text().starts_with(c.error)) << md.error().text();
    }
  }
  // Such ids would change the path instead of naming a parse, so they are refused without
  // contacting the peer.
  for (const char* bad : {"", ".", ".."})
    EXPECT_FALSE(qm::sdk::await_parse_result(http(), base(), bad));
  requests(0);
}

}  // namespace

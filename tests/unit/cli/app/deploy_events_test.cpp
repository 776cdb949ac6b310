/*
 * Feeds single lines of deploy output to render_deploy_line and compares the complete text that
 * comes back. A line that is not a JSON object with a known event type is passed through with a
 * newline added, while a known event is turned into its own message. The function is called once
 * per line with nothing but that line, so the cases are independent and their order does not
 * matter.
 */
#include "cli/app/deploy_events.hpp"

#include <gtest/gtest.h>

namespace qm::cli::app {
namespace {

TEST(DeployEvents, Rendering) {
  // Whitespace around the object is accepted, a repeated key takes its last value, and a message
  // that is not a string counts as absent. An empty traceback drops its section, but an empty
  // curl_command still prints its heading; only a missing one drops it. An empty build_log prints
  // nothing at all, whereas an empty plain line prints a newline. For missing_secrets, an array in
  // names wins even when empty, and entries that are not strings are skipped; otherwise count is
  // used, and -1, 2.5, 2e0 and -0 all give no output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\n"},
      {"plain text", "plain text\n"},
      {"[1, 2]", "[1, 2]\n"},
      {"42", "42\n"},
      {R"({"type": "nope", "x": 1})", "{\"type\": \"nope\", \"x\": 1}\n"},
      {R"({"type": 5})", "{\"type\": 5}\n"},
      {R"({"type": "status"} trailing)", "{\"type\": \"status\"} trailing\n"},
      {R"({"type":"status","message":"Packaging"})", "⚙️  Packaging\n"},
      {" \t{\"type\":\"status\"}\r", "⚙️  \n"},
      {R"({"type":"status","message":1})", "⚙️  \n"},
      {R"({"type":"status","message":"a","message":"last"})", "⚙️  last\n"},
      {R"({"type":"build_start","image":"api"})", "📦 Building `api` image...\n"},
      {R"({"type":"build_start"})", "📦 Building `unknown` image...\n"},
      {R"({"type":"build_log","message":"step 1"})", "step 1\n"},
      {R"({"type":"build_log","message":""})", ""},
      {R"({"type":"build_log"})", ""},
      {R"({"type":"build_done"})", "\n✅ All images built successfully\n"},
      {R"({"type":"build_failed","image":"api","error":"boom","traceback":"tb"})",
       "❌ Image 'api' build failed: boom\n\nPython traceback:\ntb\n"},
      {R"({"type":"build_failed","traceback":""})",
       "❌ Image 'unknown' build failed: unknown error\n"},
      {R"({"type":"deployed","application":"app","curl_command":"curl x"})",
       "🚀 Application `app` deployed successfully\n\n💡 To invoke it, you can use the following "
       "cURL command:\n\ncurl x\n"},
      {R"({"type":"deployed","application":"app","curl_command":""})",
       "🚀 Application `app` deployed successfully\n\n💡 To invoke it, you can use the following "
       "cURL command:\n\n\n"},
      {R"({"type":"deployed"})", "🚀 Application `` deployed successfully\n"},
      {R"({"type":"done","doc_url":"https://d"})",
       "\n📚 Visit our documentation if you need more information about invoking applications: "
       "https://d\n\n"},
      {R"({"type":"done"})",
       "\n📚 Visit our documentation if you need more information about invoking applications: "
       "\n\n"},
      {R"({"type":"error","message":"bad","details":"more","traceback":"tb"})",
       "Error: bad\nmore\n\nPython traceback:\ntb\n"},
      {R"({"type":"error","details":""})", "Error: unknown error\n"},
      {R"({"type":"validation","severity":"error","message":"m","location":"app.py:3"})",
       "‼️  Error: app.py:3\nm\n"},
      {R"({"type":"validation","severity":"warning","message":"m","location":"l"})",
       "⚠️  Warning: l\nm\n"},
      {R"({"type":"validation","severity":"critical","message":"m","location":"l"})",
       "ℹ️  l\nm\n"},
      {R"({"type":"validation"})", "ℹ️  \n\n"},
      {R"({"type":"validation_failed"})", "‼️  Deployment aborted due to validation errors\n"},
      {R"({"type":"missing_secrets","names":["A",1,"B"]})",
       "⚠️  Your Quillmarsh project has missing secrets: A, B. Application invocations may "
       "fail "
       "until these secrets are set.\n"},
      {R"({"type":"missing_secrets","names":[]})",
       "⚠️  Your Quillmarsh project has missing secrets: . Application invocations may fail "
       "until these secrets are set.\n"},
      {R"({"type":"missing_secrets","names":"A","count":2})",
       "⚠️  Your Quillmarsh project is missing 2 secret(s). Application invocations may fail "
       "until these secrets are set.\n"},
      {R"({"type":"missing_secrets","count":-1})", ""},
      {R"({"type":"missing_secrets","count":2.5})", ""},
      {R"({"type":"missing_secrets","count":2e0})", ""},
      {R"({"type":"missing_secrets","count":-0})", ""},
      {R"({"type":"missing_secrets"})", ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, each
  // labelled with its input line.
  for (const auto& [line, out] : cases) EXPECT_EQ(render_deploy_line(line), out) << line;
}

}  // namespace
}  // namespace qm::cli::app

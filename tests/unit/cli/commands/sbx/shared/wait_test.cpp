/*
 * Checks how waiting for a sandbox status turns control-plane replies into text: reading the
 * status, putting error details of any JSON kind on one line, and wording the failure when the
 * sandbox has terminated. That wording prefers the details, then the termination reason, then a
 * general sentence.
 */
#include "cli/commands/sbx/shared/wait.hpp"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(SbxRenderErrorDetails, OneLineByKind) {
  struct Case {
    const char* details;
    std::optional<std::string> want;
  };
  // Blank text and null give nothing. Arrays are flattened and joined with `; `, so `["a", 1,
  // ["b", null]]` becomes `a; 1; b`. An object yields a known field that holds non-blank text,
  // skipping a blank or non-string `message`. Where nothing usable is left in an array or object,
  // its own JSON is shown.
  const Case cases[] = {
      {"null", std::nullopt},
      {"true", "true"},
      {"42", "42"},
      {"1.5", "1.5"},
      {"1e20", "1e20"},
      {R"("  disk full \n")", "disk full"},
      {R"("   ")", std::nullopt},
      {R"(["disk full", "  ", null])", "disk full"},
      {R"(["a", 1, ["b", null]])", "a; 1; b"},
      {R"([])", "[]"},
      {R"([null, " "])", R"([null," "])"},
      {R"({"message":"  ","detail":"quota exceeded","error":"x"})", "quota exceeded"},
      {R"({"message":5,"reason":"r"})", "r"},
      {R"({"code":7})", R"({"code":7})"},
      {R"({"message":{"nested":"no"}})", R"({"message":{"nested":"no"}})"},
      {R"({})", "{}"},
      // Numbers inside the JSON text are written as plain numbers are.
      {R"({"code":1e20,"at":[1.5e300,-2.5e-7]})", R"({"at":[1.5e300,-2.5e-7],"code":1e20})"},
      {R"([null, {"limit":1e16}])", R"({"limit":1e16})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::cli::render_error_details(json::parse(c.details)), c.want) << c.details;
  }
}

TEST(SbxTerminatedWaitMessage, DetailsThenTerminationReason) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // Details that render to nothing, such as blanks, do not hide the reason. `ImageNotFound` has
  // its own wording and adds the image only when that is not empty. A reason that is not a string
  // counts as absent.
  const Case cases[] = {
      {R"({"status":"terminated","error_details":["disk full"," ",null]})",
       "Sandbox failed to reach 'running': disk full"},
      {R"({"error_details":null,"termination_reason":"ImageNotFound","image":"py:3"})",
       "Sandbox failed to reach 'running': image not found: py:3"},
      {R"({"termination_reason":"ImageNotFound","image":""})",
       "Sandbox failed to reach 'running': image not found"},
      {R"({"termination_reason":"Timeout"})",
       "Sandbox failed to reach 'running': termination reason: Timeout"},
      {R"({"error_details":"  ","termination_reason":"OOM"})",
       "Sandbox failed to reach 'running': termination reason: OOM"},
      {R"({"termination_reason":5})", "Sandbox terminated while waiting to reach 'running'"},
      {R"("terminated")", "Sandbox terminated while waiting to reach 'running'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::cli::terminated_wait_message(json::parse(c.reply), "running"), c.want) << c.reply;
  }
}

TEST(SbxPolledStatus, OnlyANonEmptyStringCounts) {
  EXPECT_EQ(qm::cli::polled_status(json::parse(R"({"status":"running"})")), "running");
  // An empty result stands for no usable status, so odd replies need no error path here.
  EXPECT_EQ(qm::cli::polled_status(json::parse(R"({"status":1})")), "");
  EXPECT_EQ(qm::cli::polled_status(json::parse(R"(["running"])")), "");
}

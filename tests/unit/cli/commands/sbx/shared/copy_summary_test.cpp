/*
 * Checks the sentence or error that a sandbox copy reports for a given HTTP status and body, and
 * the conversion of a timeout in seconds to whole milliseconds. The outcome cases run a raw body
 * through the SDK's decoder first, so they cover decoding and wording together.
 */
#include "cli/commands/sbx/shared/copy_summary.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm::cli::sbx {
namespace {

// The body is passed twice, decoded and raw, because some errors quote it as received, such as
// "boom" under status 500.
std::expected<std::string, std::string> outcome(std::uint16_t status, const char* status_text,
                                                std::string_view body) {
  return copy_outcome("my-box", status, status_text, sdk::decode_copy_sandbox_response(body), body);
}

TEST(SbxCopySummary, Outcomes) {
  // A copy may be an object or a positional array: ["b", "running"] counts as ID b with status
  // running.
  EXPECT_EQ(*outcome(200, "200 OK",
                     R"({"source_sandbox_id": "s", "sandboxes": [
                         {"sandbox_id": "a", "status": "running"}, ["b", "running"]]})"),
            "Created sandboxes: a, b\n");
  // One copy that is not running fails the whole outcome, and only such copies are listed. For b,
  // termination_reason wins over reason; "Running" does not match "running"; a null reason adds no
  // suffix.
  EXPECT_EQ(outcome(200, "200 OK",
                    R"({"source_sandbox_id": "s", "sandboxes": [
                        {"sandbox_id": "a", "status": "running"},
                        {"id": "b", "status": "starting", "termination_reason": "capacity",
                         "reason": "r"},
                        {"sandbox_id": "c", "status": "Running", "reason": "r"},
                        {"sandbox_id": "d", "status": "stopped", "reason": null}]})")
                .error(),
            "copy endpoint returned non-running sandboxes for source s: b (starting): capacity, "
            "c (Running): r, d (stopped)");
  EXPECT_EQ(outcome(201, "201 Created", R"({"source_sandbox_id": "s", "sandboxes": []})").error(),
            "copy endpoint returned no copied sandboxes for source s");
  EXPECT_EQ(outcome(200, "200 OK", "").error(),
            "failed to parse sandbox copy response: EOF while parsing a value at line 1 column 0; "
            "body: ");
  EXPECT_EQ(outcome(409, "409 Conflict", R"({"source_sandbox_id": "s", "sandboxes": []})").error(),
            "failed to copy sandbox my-box (HTTP 409 Conflict): source s returned no copied "
            "sandboxes");
  // Under a failure status even a running copy is listed.
  EXPECT_EQ(
      outcome(409, "409 Conflict", R"({"source_sandbox_id": "s", "sandboxes": [["a", "running"]]})")
          .error(),
      "failed to copy sandbox my-box (HTTP 409 Conflict): source s: a (running)");
  EXPECT_EQ(outcome(500, "500 Internal Server Error", "boom").error(),
            "failed to copy sandbox my-box (HTTP 500 Internal Server Error): boom");
}

TEST(SbxCopySummary, TimeoutMilliseconds) {
  EXPECT_EQ(*copy_timeout_ms(0.25), 250u);
  // Fractions round up: 1.0001 s is 1000.1 ms and gives 1001, so a tiny positive timeout becomes 1
  // and not 0.
  EXPECT_EQ(*copy_timeout_ms(1.0001), 1001u);
  EXPECT_EQ(*copy_timeout_ms(1e-9), 1u);
  EXPECT_EQ(*copy_timeout_ms(90), 90000u);
  for (double bad :
       {0.0, -1.0, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(copy_timeout_ms(bad).error(), "`--timeout` must be greater than 0.");
  EXPECT_EQ(copy_timeout_ms(1e300).error(), "`--timeout` is too large.");
  // The literal's nearest double is 18446744073709552, and a thousand times that rounds to 2^64,
  // one past the largest result. The expected value is that maximum, not the "too large" error.
  EXPECT_EQ(*copy_timeout_ms(18446744073709551.615), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qm::cli::sbx

/*
 * Pins down what callers can observe of the SDK's error types: the message from text(), the
 * structured form from debug(), the chain from source(), and the order and names of the variants.
 * SdkError values are built from factories or by wrapping lower-level HTTP, JSON, I/O and service
 * errors, then compared with exact strings. Small helpers supply one HTTP failure with a cause and
 * JSON errors that differ in their path alone. No network is used, so the tests can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "sdk/error.hpp"

namespace qm::sdk {
namespace {

using support::HttpError;
using support::JsonError;
using support::JsonPathError;
using support::JsonPathSegment;

// Builds a chain of two: the HTTP error's message on top and the refused connection as its cause,
// which has none itself. The texts differ so that the source() tests can tell which link they were
// handed.
HttpError connect_failure() {
  auto inner = std::make_shared<const support::Cause>(
      support::Cause{"Connection refused (os error 111)", "Os { code: 111 }", nullptr});
  return HttpError{HttpError::Kind::Connect, "error sending request for url (http://x/)", inner};
}

// Message, line and column are fixed, so differences between the rendered texts come from the path
// alone.
JsonPathError path_error(std::vector<JsonPathSegment> path) {
  return JsonPathError{std::move(path), JsonError{"invalid type: null, expected a string", 1, 7}};
}

// The index is a filler 0 here, as the kind selects which member counts; idx() and unknown() leave
// the string empty in the same way.
JsonPathSegment key(std::string k) {
  return {JsonPathSegment::Kind::Key, std::move(k), 0};
}
JsonPathSegment idx(std::size_t i) {
  return {JsonPathSegment::Kind::Index, {}, i};
}
JsonPathSegment unknown() {
  return {JsonPathSegment::Kind::Unknown, {}, 0};
}

// Exact texts, so a change of wording, punctuation or prefix fails here. Io, Json, Http and
// Middleware add no prefix of their own, while an HTTP error inside a service error gains "HTTP
// request failed: ".
TEST(SdkError, DisplayTexts) {
  struct Case {
    SdkError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {SdkError::authentication("Unauthorized"), "Authentication failed: Unauthorized"},
      {SdkError::authorization("Forbidden"), "Authorization failed: Forbidden"},
      {SdkError::server_error(404, "Request failed"),
       "Server error: 404 Not Found - Request failed"},
      {SdkError::server_error(503, "Server error"),
       "Server error: 503 Service Unavailable - Server error"},
      {SdkError::server_error(502, "x"), "Server error: 502 Bad Gateway - x"},
      {SdkError::server_error(599, "x"), "Server error: 599 <unknown status code> - x"},
      {SdkError::invalid_header_value("failed to parse header value"),
       "Invalid header value: failed to parse header value"},
      {SdkError::client_error("managed process name must not be empty"),
       "Client error: managed process name must not be empty"},
      {SdkError::event_source_error("stream ended"), "EventSource error: stream ended"},
      {SdkError(support::IoError::from_errno(ENOENT)), "No such file or directory (os error 2)"},
      {SdkError(JsonError{"expected value", 3, 4}), "expected value at line 3 column 4"},
      {SdkError(JsonError{"EOF while parsing", 0, 0}), "EOF while parsing"},
      {SdkError(path_error({})), "invalid type: null, expected a string at line 1 column 7"},
      {SdkError(path_error({unknown(), unknown()})),
       "invalid type: null, expected a string at line 1 column 7"},
      {SdkError(path_error({key("sandbox_id")})),
       "sandbox_id: invalid type: null, expected a string at line 1 column 7"},
      {SdkError(path_error({key("items"), idx(2)})),
       "items[2]: invalid type: null, expected a string at line 1 column 7"},
      {SdkError(path_error({key("items"), idx(0), key("id"), unknown()})),
       "items[0].id.?: invalid type: null, expected a string at line 1 column 7"},
      {SdkError(connect_failure()), "error sending request for url (http://x/)"},
      {SdkError::middleware(connect_failure()), "error sending request for url (http://x/)"},
      {SdkError::middleware(support::Error("retry budget exhausted")), "retry budget exhausted"},
      {SdkError(ApplicationsError{ApplicationsError::ApplicationNotFound{"app"}}),
       "Application not found: app"},
      {SdkError(ApplicationsError{ApplicationsError::FunctionCallNotFound{"fc-1"}}),
       "Function call not found: fc-1"},
      {SdkError(ApplicationsError{ApplicationsError::Http{connect_failure()}}),
       "HTTP request failed: error sending request for url (http://x/)"},
      {SdkError(ApplicationsError{ApplicationsError::InvalidRequest{"bad"}}),
       "Invalid request data: bad"},
      {SdkError(ApplicationsError{ApplicationsError::Json{JsonError{"trailing characters", 1, 3}}}),
       "JSON error: trailing characters at line 1 column 3"},
      {SdkError(ApplicationsError{ApplicationsError::RequestNotFound{"r"}}),
       "Request not found: r"},
      {SdkError(ImagesError{ImagesError::BuildFailed{"b1", "oom"}}), "Build failed: b1 - oom"},
      {SdkError(ImagesError{ImagesError::BuildNotFound{"b2"}}), "Build not found: b2"},
      {SdkError(ImagesError{ImagesError::BuildTimeout{30}}), "Build timed out after 30 attempts"},
      {SdkError(ImagesError{ImagesError::Http{connect_failure()}}),
       "HTTP request failed: error sending request for url (http://x/)"},
      {SdkError(ImagesError{ImagesError::InvalidBuildRequest{"no"}}), "Invalid build request: no"},
      {SdkError(ImagesError{ImagesError::Json{JsonError{"expected value", 0, 0}}}),
       "JSON error: expected value"},
      {SdkError(SecretsError{SecretsError::Http{connect_failure()}}),
       "HTTP request failed: error sending request for url (http://x/)"},
      {SdkError(SecretsError{SecretsError::InvalidSecretData{"k"}}), "Invalid secret data: k"},
      {SdkError(SecretsError{SecretsError::Json{JsonError{"x", 2, 1}}}),
       "JSON error: x at line 2 column 1"},
      {SdkError(SecretsError{SecretsError::OrganizationNotFound{"o"}}),
       "Organization not found: o"},
      {SdkError(SecretsError{SecretsError::ProjectNotFound{"p"}}), "Project not found: p"},
      {SdkError(SecretsError{SecretsError::SecretNotFound{"s"}}), "Secret not found: s"},
  };
  // The structured form is printed on a mismatch, since two variants can share one text, as the
  // Http and Middleware rows do.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.debug();
}

// The position of a variant is part of what is tested: inserting or moving one shifts the index of
// those after it. Both lists below must be changed together and kept in the same order.
TEST(SdkError, VariantOrderAndNames) {
  const char* names[] = {"Applications",
                         "Authentication",
                         "Authorization",
                         "Http",
                         "Middleware",
                         "Images",
                         "InvalidHeaderValue",
                         "ClientError",
                         "Io",
                         "Json",
                         "JsonWithError",
                         "Secrets",
                         "ServerError",
                         "EventSourceError"};
  // One value per variant, with empty or default contents because index() and variant_name() are
  // the point here. Http and Middleware both wrap a default HttpError, so the content alone does
  // not choose the variant.
  std::vector<SdkError> errors = {
      SdkError(ApplicationsError{ApplicationsError::InvalidRequest{""}}),
      SdkError::authentication(""),
      SdkError::authorization(""),
      SdkError(HttpError{}),
      SdkError::middleware(HttpError{}),
      SdkError(ImagesError{ImagesError::BuildNotFound{}}),
      SdkError::invalid_header_value(""),
      SdkError::client_error(""),
      SdkError(support::IoError::other("x")),
      SdkError(JsonError{}),
      SdkError(JsonPathError{}),
      SdkError(SecretsError{SecretsError::SecretNotFound{}}),
      SdkError::server_error(500, ""),
      SdkError::event_source_error("")};
  // Must stop the test on a mismatch: the loop runs over errors, and a longer list would read past
  // the end of names.
  ASSERT_EQ(errors.size(), 14u);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].index(), i);
    EXPECT_EQ(errors[i].variant_name(), names[i]);
  }
}

TEST(SdkError, CausesAddNoLinkOfTheirOwn) {
  // Text variants have no cause.
  EXPECT_EQ(SdkError::authentication("Unauthorized").source(), nullptr);
  // Json has no cause either, though its error came from another type: text() already shows the
  // whole JSON message, so a link would repeat it.
  EXPECT_EQ(SdkError::server_error(404, "x").source(), nullptr);
  EXPECT_EQ(SdkError(JsonError{"x", 1, 1}).source(), nullptr);

  // Http and Middleware: the HTTP client error's own cause, not the client error itself.
  for (const SdkError& e : {SdkError(connect_failure()), SdkError::middleware(connect_failure())}) {
    // text() already gives the client error's message, so the chain starts one step deeper, at the
    // refused connection, and ends there.
    auto c = e.source();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->text, "Connection refused (os error 111)");
    EXPECT_EQ(c->source, nullptr);
  }

  // A middleware's general error: the cause is the error its message was attached to.
  auto attached = support::Error::wrap("middleware failed", support::IoError::from_errno(EPIPE));
  // Wrapping puts "middleware failed" on top of the I/O error. source() skips that message, which
  // text() would show, and returns the broken pipe beneath it.
  auto c = SdkError::middleware(attached).source();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->text, "Broken pipe (os error 32)");
  // Without anything wrapped there is no deeper error to report, so the result is null.
  EXPECT_EQ(SdkError::middleware(support::Error("plain")).source(), nullptr);

  // Service errors: their Http and Json variants give the wrapped error, others nothing.
  auto app = SdkError(ApplicationsError{ApplicationsError::Http{connect_failure()}}).source();
  // One link more than for a plain Http error: the service text puts its own prefix before the
  // HTTP message, and the chain gives the HTTP error first, then the refused connection.
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->text, "error sending request for url (http://x/)");
  ASSERT_NE(app->source, nullptr);
  EXPECT_EQ(app->source->text, "Connection refused (os error 111)");
  auto img = SdkError(ImagesError{ImagesError::Json{JsonError{"bad", 1, 2}}}).source();
  // Contrast with the bare JsonError above, which has no source: inside ImagesError the same type
  // becomes a link, with its position in the text.
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->text, "bad at line 1 column 2");
  EXPECT_EQ(SdkError(SecretsError{SecretsError::SecretNotFound{"s"}}).source(), nullptr);
}

// Fixes the notation of debug(): a single unnamed value goes in parentheses, named fields go in
// braces, and a wrapped error nests inside its variant. Strings are quoted and escaped, so the
// quotes and the line break in the first case come out as backslash sequences on one line.
TEST(SdkError, StructuredRendering) {
  EXPECT_EQ(SdkError::authentication("say \"hi\"\n").debug(),
            "Authentication(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(SdkError::server_error(404, "Request failed").debug(),
            "ServerError { status: 404, message: \"Request failed\" }");
  // Even a lone field keeps its name and braces when the variant declares it as named, unlike
  // InvalidSecretData below.
  EXPECT_EQ(SdkError(ImagesError{ImagesError::BuildTimeout{3}}).debug(),
            "Images(BuildTimeout { attempts: 3 })");
  EXPECT_EQ(SdkError(SecretsError{SecretsError::InvalidSecretData{"v"}}).debug(),
            "Secrets(InvalidSecretData(\"v\"))");
  JsonError j{"m", 1, 2};
  // The inner part comes from the wrapped value's own debug(), so this checks the wrapping and
  // leaves the JSON notation free to change.
  EXPECT_EQ(SdkError(j).debug(), "Json(" + j.debug() + ")");
  HttpError h{HttpError::Kind::Timeout, "timed out", nullptr};
  // The extra Http layer shows that a middleware error holds either an HTTP error or a general
  // one, a distinction text() does not reveal.
  EXPECT_EQ(SdkError::middleware(h).debug(), "Middleware(Http(" + h.debug() + "))");
  // The free functions must agree with the members: this one gives the structured form, the next
  // the plain message.
  EXPECT_EQ(debug_fmt_sdk_error(SdkError::client_error("x")), "ClientError(\"x\")");
  EXPECT_EQ(fmt_sdk_error(SdkError::client_error("x")), "Client error: x");
}

// An unset field is reported by name in backquotes, while a validation message passes through
// without a prefix.
TEST(ImageDefinitionBuilderError, Texts) {
  ImageDefinitionBuilderError u{ImageDefinitionBuilderError::UninitializedField{"base_image"}};
  ImageDefinitionBuilderError v{ImageDefinitionBuilderError::ValidationError{"bad tag"}};
  EXPECT_EQ(fmt_builder_error(u), "`base_image` must be initialized");
  EXPECT_EQ(v.text(), "bad tag");
  EXPECT_EQ(u.source(), nullptr);
}

// Codes lacking a known phrase keep their number and get a placeholder. 306 covers a gap inside
// the 3xx range, where the code is reserved and unused, and 599 covers one past the assigned 5xx
// codes.
TEST(HttpStatusText, KnownAndUnknown) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(306), "306 <unknown status code>");
}

}  // namespace
}  // namespace qm::sdk

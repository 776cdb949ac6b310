/*
 * Turns resolved settings into the context of one run: finish_context moves the values over, and
 * new_trace_id draws the identifier.
 */
#include "cli/context.hpp"

#include "support/crypto.hpp"

namespace qm::cli {

std::string new_trace_id() {
  return support::hex_encode(support::random_bytes(16));
}

CliContext finish_context(ResolvedConfig config, support::EnvLookup env) {
  CliContext ctx;
  ctx.api_url = std::move(config.api_url);
  ctx.cloud_url = std::move(config.cloud_url);
  ctx.namespace_ = std::move(config.namespace_);
  // Drawn on each call, so contexts built from equal settings still differ in their trace id.
  ctx.trace_id = new_trace_id();
  ctx.api_key = std::move(config.api_key);
  ctx.personal_access_token = std::move(config.personal_access_token);
  ctx.organization = std::move(config.organization);
  ctx.project = std::move(config.project);
  ctx.debug = config.debug;
  ctx.env = std::move(env);
  return ctx;
}

}  // namespace qm::cli

#pragma once

// Step 4, the uploads: the batches planned in the order they are sent, read from the files
// and checked on helper threads, and sent one at a time while the next is written.

#include <expected>
#include <vector>

#include "sdk/artifact_storage/push.hpp"
#include "sdk/artifact_storage/push_chunks.hpp"
#include "sdk/artifact_storage/push_wire.hpp"
#include "sdk/error.hpp"
#include "support/fastcdc.hpp"

namespace qm::sdk::push {

// Uploads every chunk of the plan's missing set, emptying it; decides which files go whole,
// and records their tokens in the plan and the counts in `outcome`.
[[nodiscard]] std::expected<void, SdkError> upload_missing(const Session& s, PushPlan& plan,
                                                           const support::FastCdc& cdc,
                                                           const PushOptions& options,
                                                           PushOutcome& outcome);

}  // namespace qm::sdk::push

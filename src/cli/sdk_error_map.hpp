#pragma once

// How the git and cron commands turn a cloud-library failure into a command error with
// advice the user can act on.

#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "sdk/error.hpp"

namespace qm::cli {

CliError map_git_sdk_error(sdk::SdkError error);
CliError map_cron_sdk_error(sdk::SdkError error);

// The "message" member of a refused reply's JSON object body when it is a string, else the body
// as the error shows it; either cut as an error body is.
std::string error_body_message(const sdk::SdkError::ServerError& error);

}  // namespace qm::cli

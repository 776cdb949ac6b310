#pragma once

// Wire records of the artifact storage: the minted Git credential, repositories, branches,
// refs, the operation log, and the replies of the push protocol. Each reads from a JSON
// object or from the array of its values in declared order, and writes back with its keys
// in declared order (absent optional values as null).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sdk/error.hpp"
#include "support/json/json_decode.hpp"

namespace qm::sdk {

struct GitCredential {
  std::string token;
  std::string tokenType;
  std::string expiresAt;
  std::string gitUsername;
  std::string repoPattern;
  std::vector<std::string> scopes;
};

struct Repo {
  std::string name;
  std::string full_name;
  std::string default_branch;
  std::string status;
};

struct ListReposResponse {
  std::string project;
  std::vector<Repo> repos;
};

struct Branch {
  std::string name;
  std::string ref_name;
  std::string oid;
};

struct ListBranchesResponse {
  std::string repo;
  std::vector<Branch> branches;
};

struct GitRef {
  std::string name;
  std::string oid;
};

struct ListRefsResponse {
  std::string repo;
  std::vector<GitRef> refs;
};

struct OperationRef {
  std::string name;
  std::optional<std::string> old;
  std::optional<std::string> new_;  // "new"
};

struct Operation {
  std::string op_id;
  std::string repo;
  std::optional<std::string> network;
  std::optional<std::string> parent_op_id;
  std::string actor;
  std::uint64_t at_secs = 0;
  std::string kind;
  std::string result;
  std::vector<OperationRef> refs;
  std::vector<std::string> pack_ids;
  std::vector<std::string> old_pack_ids;
  std::optional<std::string> related_repo;
  std::optional<std::string> status;
  std::uint32_t old_pack_count = 0;
  std::uint32_t object_count = 0;
  std::uint64_t pack_bytes = 0;
};

struct ListOperationsResponse {
  std::string repo;
  std::vector<Operation> operations;
};

// Push protocol replies.
struct IngestSessionWire {
  std::string session_id;
  std::uint64_t cdc_min_bytes = 0;
  std::uint64_t cdc_avg_bytes = 0;
  std::uint64_t cdc_max_bytes = 0;
  std::uint64_t max_hashes_per_query = 0;
  std::uint64_t max_chunk_bytes = 0;
};

struct MissingRespWire {
  std::vector<std::string> missing;
};

struct CommitByReferenceResponse {
  std::string commit;
  std::string tree;
  std::string ref_name;
  std::optional<std::string> parent;
  bool created = false;
};

const support::JsonRecord<GitCredential>& json_record(std::type_identity<GitCredential>);
const support::JsonRecord<Repo>& json_record(std::type_identity<Repo>);
const support::JsonRecord<ListReposResponse>& json_record(std::type_identity<ListReposResponse>);
const support::JsonRecord<Branch>& json_record(std::type_identity<Branch>);
const support::JsonRecord<ListBranchesResponse>& json_record(
    std::type_identity<ListBranchesResponse>);
const support::JsonRecord<GitRef>& json_record(std::type_identity<GitRef>);
const support::JsonRecord<ListRefsResponse>& json_record(std::type_identity<ListRefsResponse>);
const support::JsonRecord<OperationRef>& json_record(std::type_identity<OperationRef>);
const support::JsonRecord<Operation>& json_record(std::type_identity<Operation>);
const support::JsonRecord<ListOperationsResponse>& json_record(
    std::type_identity<ListOperationsResponse>);
const support::JsonRecord<IngestSessionWire>& json_record(std::type_identity<IngestSessionWire>);
const support::JsonRecord<MissingRespWire>& json_record(std::type_identity<MissingRespWire>);
const support::JsonRecord<CommitByReferenceResponse>& json_record(
    std::type_identity<CommitByReferenceResponse>);

// The operation log reply: one JSON value after optional whitespace, path-tracked errors
// (`JsonWithError`); text after the value is not examined.
[[nodiscard]] std::expected<ListOperationsResponse, SdkError> decode_operation_log(
    std::string_view body);
// The log written back with every key in declared order, none as null.
nlohmann::ordered_json encode_operation_log(const ListOperationsResponse& log);

}  // namespace qm::sdk

/*
 * Ties the artifact storage's wire structs to their JSON keys, and reads and writes the operation
 * log through those ties. Each json_record overload is picked by its std::type_identity argument
 * and returns a reference to a function-local static table, built on the first call, with
 * initialization that is safe across threads. Records nest: a list reply's elements are described
 * by the overload of their own type. Field order is part of the format, because records may also
 * arrive as arrays of values and are written in declared order, so a new field belongs at the same
 * place in the struct and in its table.
 */
#include "sdk/artifact_storage/records.hpp"

#include "sdk/client.hpp"

namespace qm::sdk {

using support::json_field;
using support::JsonRecord;

// The keys here are camelCase, unlike the snake_case of the other records, and the members are
// spelled the same way.
const JsonRecord<GitCredential>& json_record(std::type_identity<GitCredential>) {
  using R = GitCredential;
  static const JsonRecord<R> r{"GitCredential",
                               {
                                   json_field("token", &R::token),
                                   json_field("tokenType", &R::tokenType),
                                   json_field("expiresAt", &R::expiresAt),
                                   json_field("gitUsername", &R::gitUsername),
                                   json_field("repoPattern", &R::repoPattern),
                                   json_field("scopes", &R::scopes),
                               }};
  return r;
}

// All four values are plain strings, so status is carried as whatever text the service sent, with
// no check against a set of known values.
const JsonRecord<Repo>& json_record(std::type_identity<Repo>) {
  using R = Repo;
  static const JsonRecord<R> r{"Repo",
                               {
                                   json_field("name", &R::name),
                                   json_field("full_name", &R::full_name),
                                   json_field("default_branch", &R::default_branch),
                                   json_field("status", &R::status),
                               }};
  return r;
}

// The elements of repos are described by the Repo table above. The first key is project, where the
// branch, ref and operation lists have repo, so the list tables are not interchangeable.
const JsonRecord<ListReposResponse>& json_record(std::type_identity<ListReposResponse>) {
  using R = ListReposResponse;
  static const JsonRecord<R> r{"ListReposResponse",
                               {
                                   json_field("project", &R::project),
                                   json_field("repos", &R::repos),
                               }};
  return r;
}

// Both name and ref_name are taken from the service as sent; neither is derived from the other
// here. In array form the order is name, ref_name, oid.
const JsonRecord<Branch>& json_record(std::type_identity<Branch>) {
  using R = Branch;
  static const JsonRecord<R> r{"Branch",
                               {
                                   json_field("name", &R::name),
                                   json_field("ref_name", &R::ref_name),
                                   json_field("oid", &R::oid),
                               }};
  return r;
}

// Its elements use the Branch table, so a key added there changes this reply as well.
const JsonRecord<ListBranchesResponse>& json_record(std::type_identity<ListBranchesResponse>) {
  using R = ListBranchesResponse;
  static const JsonRecord<R> r{"ListBranchesResponse",
                               {
                                   json_field("repo", &R::repo),
                                   json_field("branches", &R::branches),
                               }};
  return r;
}

// Carries two values where Branch has three, so the array form of one does not fit the other.
const JsonRecord<GitRef>& json_record(std::type_identity<GitRef>) {
  using R = GitRef;
  static const JsonRecord<R> r{"GitRef",
                               {
                                   json_field("name", &R::name),
                                   json_field("oid", &R::oid),
                               }};
  return r;
}

// The list key is refs, as in Operation, but the elements differ: here they are GitRef with a
// single oid, there OperationRef with an old and a new value.
const JsonRecord<ListRefsResponse>& json_record(std::type_identity<ListRefsResponse>) {
  using R = ListRefsResponse;
  static const JsonRecord<R> r{"ListRefsResponse",
                               {
                                   json_field("repo", &R::repo),
                                   json_field("refs", &R::refs),
                               }};
  return r;
}

// The member is new_ because new is a C++ keyword; the JSON key stays "new". write_null keeps an
// absent side visible: a ref with no old value is written as {"name":"x","old":null,"new":"ab"}.
const JsonRecord<OperationRef>& json_record(std::type_identity<OperationRef>) {
  using R = OperationRef;
  static const JsonRecord<R> r{"OperationRef",
                               {
                                   json_field("name", &R::name),
                                   json_field("old", &R::old).write_null(),
                                   json_field("new", &R::new_).write_null(),
                               }};
  return r;
}

// The four optional members, network, parent_op_id, related_repo and status, are marked write_null
// so that their keys stay in the output when absent. Position matters in array form: at_secs is
// the sixth value, after actor, and inserting a field earlier would shift it. The two counts are
// 32-bit unsigned, while at_secs and pack_bytes are 64-bit.
const JsonRecord<Operation>& json_record(std::type_identity<Operation>) {
  using R = Operation;
  static const JsonRecord<R> r{"Operation",
                               {
                                   json_field("op_id", &R::op_id),
                                   json_field("repo", &R::repo),
                                   json_field("network", &R::network).write_null(),
                                   json_field("parent_op_id", &R::parent_op_id).write_null(),
                                   json_field("actor", &R::actor),
                                   json_field("at_secs", &R::at_secs),
                                   json_field("kind", &R::kind),
                                   json_field("result", &R::result),
                                   json_field("refs", &R::refs),
                                   json_field("pack_ids", &R::pack_ids),
                                   json_field("old_pack_ids", &R::old_pack_ids),
                                   json_field("related_repo", &R::related_repo).write_null(),
                                   json_field("status", &R::status).write_null(),
                                   json_field("old_pack_count", &R::old_pack_count),
                                   json_field("object_count", &R::object_count),
                                   json_field("pack_bytes", &R::pack_bytes),
                               }};
  return r;
}

// The top-level record of decode_operation_log and encode_operation_log below; it reaches
// OperationRef through Operation, so a change to any of the three tables alters the log's format.
const JsonRecord<ListOperationsResponse>& json_record(std::type_identity<ListOperationsResponse>) {
  using R = ListOperationsResponse;
  static const JsonRecord<R> r{"ListOperationsResponse",
                               {
                                   json_field("repo", &R::repo),
                                   json_field("operations", &R::operations),
                               }};
  return r;
}

// Describes the reply that start_session returns. The table checks no values: whether session_id
// can be used in a path is decided by Session::set_session, and a max_hashes_per_query of 0 is
// dealt with in find_missing.
const JsonRecord<IngestSessionWire>& json_record(std::type_identity<IngestSessionWire>) {
  using R = IngestSessionWire;
  static const JsonRecord<R> r{"IngestSessionWire",
                               {
                                   json_field("session_id", &R::session_id),
                                   json_field("cdc_min_bytes", &R::cdc_min_bytes),
                                   json_field("cdc_avg_bytes", &R::cdc_avg_bytes),
                                   json_field("cdc_max_bytes", &R::cdc_max_bytes),
                                   json_field("max_hashes_per_query", &R::max_hashes_per_query),
                                   json_field("max_chunk_bytes", &R::max_chunk_bytes),
                               }};
  return r;
}

// The hashes stay text at this level. A malformed one therefore decodes here as a string and is
// refused later, when find_missing passes it to decode_chunk_id.
const JsonRecord<MissingRespWire>& json_record(std::type_identity<MissingRespWire>) {
  using R = MissingRespWire;
  static const JsonRecord<R> r{"MissingRespWire", {json_field("missing", &R::missing)}};
  return r;
}

// The reply to the commit request. parent is the one optional member; commit_push copies the other
// four into the push outcome and leaves parent behind.
const JsonRecord<CommitByReferenceResponse>& json_record(
    std::type_identity<CommitByReferenceResponse>) {
  using R = CommitByReferenceResponse;
  static const JsonRecord<R> r{"CommitByReferenceResponse",
                               {
                                   json_field("commit", &R::commit),
                                   json_field("tree", &R::tree),
                                   json_field("ref_name", &R::ref_name),
                                   json_field("parent", &R::parent),
                                   json_field("created", &R::created),
                               }};
  return r;
}

// Takes a different decoder from the push replies: its errors can say where in the log the trouble
// lies, whereas read_push_reply reduces a decoding failure to one fixed message.
std::expected<ListOperationsResponse, SdkError> decode_operation_log(std::string_view body) {
  return decode_json_response<ListOperationsResponse>(body);
}

// The return type has to stay ordered_json, which keeps keys in insertion order. Plain
// nlohmann::json sorts them, which would put operations before repo.
nlohmann::ordered_json encode_operation_log(const ListOperationsResponse& log) {
  return support::to_ordered_json(log);
}

}  // namespace qm::sdk

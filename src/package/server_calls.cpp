#include "package/server_calls.h"

#include "base/text.h"
#include "grpc_client/link.h"
#include "grpc_client/publishing.h"
#include "logger/log.h"
#include "zolt.pb.h"

namespace zolt::package {
namespace {

Result<> call_failed(std::string_view call, const grpc_client::Status& status) {
  log.error("{} RPC failed: {}", call, status.diagnostic());
  return fail("{} RPC failed: {}", call, status.display());
}

Result<> refused(std::string_view action, std::string_view message) {
  log.error("Failed to {}: {}", action, message);
  return fail("Failed to {}: {}", action, message);
}

void add_entries(const SpecPairs& pairs,
                 google::protobuf::RepeatedPtrField<PackageSpecEntryProto>& entries) {
  for (const auto& [name, value] : pairs) {
    PackageSpecEntryProto& entry = *entries.Add();
    entry.set_name(name);
    entry.set_value(value);
  }
}

void fill(PackageChainItemProto& wire, const PackageChainItem& item) {
  const auto pieces = split(item.key, '.');
  wire.set_message_name(std::string(pieces[pieces.size() > 1 ? 1 : 0]));
  wire.set_key(item.key);
  wire.set_method(item.method);
  wire.set_offset(item.offset);
  wire.set_length(item.length);
  wire.set_datatype(item.datatype);
  wire.set_enum_id(item.enum_id);
  wire.set_flags(item.flags);
  wire.set_pkg(item.pkg);
  wire.set_property(item.property);
  wire.set_set_rule_exists(item.set_rule_exists);
}

}  // namespace

Result<> push_package_sync(const std::string& repo, const std::string& name, const SpecPairs& get,
                           const SpecPairs& set) {
  return grpc_client::SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, grpc_client::get_client());
    PushPackageRequest request;
    request.set_project_name(grpc_client::get_project_name().value_or(""));
    request.set_repo(repo);
    request.mutable_spec()->set_package_name(name);
    add_entries(get, *request.mutable_spec()->mutable_get_entries());
    add_entries(set, *request.mutable_spec()->mutable_set_entries());

    const auto reply = client.push_package(request);
    if (!reply) {
      log.error("PushPackage RPC failed: {}", reply.error().diagnostic());
      grpc_client::log_rpc_failure_hint(reply.error(), repo);
      return fail("PushPackage RPC failed: {}", reply.error().display());
    }
    ZOLT_DEBUG("PushPackage RPC response received");
    if (!reply->success()) return refused("push package", reply->message());
    log.info("OK Package pushed successfully: {}", reply->message());
    return {};
  });
}

Result<> update_package_chain_sync(const std::string& repo, const std::string& name,
                                   const std::vector<PackageChainItem>& chain) {
  return grpc_client::SYNC_RUNTIME.run([&]() -> Result<> {
    ZOLT_ASSIGN(const auto client, grpc_client::get_client());
    log.info("Updating package chain: repo={}, package={}, items={}", repo, name, chain.size());
    UpdatePackageChainRequest request;
    request.set_project_name(grpc_client::get_project_name().value_or(""));
    request.set_repo(repo);
    request.set_package_name(name);
    for (const PackageChainItem& item : chain) fill(*request.add_items(), item);

    const auto reply = client.update_package_chain(request);
    if (!reply) return call_failed("UpdatePackageChain", reply.error());
    ZOLT_DEBUG("UpdatePackageChain RPC response received");
    if (!reply->success()) return refused("update package chain", reply->message());
    log.info("OK Package chain updated successfully: {} ({} items)", reply->message(),
             reply->items_updated());
    return {};
  });
}

}  // namespace zolt::package

// What the host tells the library about its packages, and asks about them. Safe from any thread;
// nothing is logged and nobody is called under the registry's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::package {

// Stores a package, replacing one of that name with its chain and its required keys. Whatever
// cannot be read of `spec` is logged and gives no methods.
void push_package(std::string_view repo, std::string_view name, std::string_view spec);

// Sends every package to the server, waiting for each answer. Failures are logged.
void push_pending_packages();

// The pieces between commas, trimmed, without the empty ones.
std::vector<std::string> split_comment_keys(std::string_view text);

// Takes the required keys of a method from a comment of the form "key: a, b". Any other comment,
// and one for an unknown package, changes nothing.
void push_comment(std::string_view package, std::string_view method, std::string_view comment);

// Whether `content` is JSON. It is not kept.
bool push_config(std::string_view file_name, std::string_view content);

// Opens the local group when there are keys and the server is on this machine.
void init_package(std::string_view root, std::string_view keys);

// Only acknowledges the package in the log.
void init_inner_package(std::string_view repo, std::string_view package, int32_t size);

enum class MethodLookup { Found, NoSuchMethod, NoSuchPackage };

// Each looks a method up and announces it when it exists.
MethodLookup active_get_method(std::string_view package, std::string_view method);
MethodLookup active_set_method(std::string_view package, std::string_view method);

// Each logs the outcome of a transaction; false, silently, for an unknown package.
bool report_updated(std::string_view package, int32_t txid, std::string_view value);
bool report_failed(std::string_view package, int32_t txid);
bool report_canceled(std::string_view package, int32_t txid, std::string_view reason);
bool report_committed(std::string_view package, int32_t txid);

}  // namespace zolt::package

// Reading the configuration file and checking the JSON types of everything in it. Each loader reads
// the file through here and refuses a document with a value of the wrong type, so no loader ever
// throws on one or half-applies it.
//
// Thread safety: safe from any thread; the file is only read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

inline constexpr const char* kConfigFileName = "zelt.conf";

enum class ConfigFileStatus { kOk, kCannotOpen, kNotJson };

// Parses the first JSON value of the file (anything after it is not examined). On kNotJson, also
// for a file that opens but cannot be read (a directory of that name), `parseError` says why.
ConfigFileStatus readConfigFile(const std::string& fileName, nlohmann::json& document,
                                std::string& parseError);

// Every value whose JSON type does not fit its key, as "<key path>: <what is wrong>", for example
// "accounts[2].port: expected a number, got string". Shapes with a defined meaning are accepted: a
// null document, a "config" that is not an object (its settings stay), an "accounts" element that is
// not an object (an account with every default) and a webhook of any type (reported and skipped).
std::vector<std::string> findConfigTypeErrors(const nlohmann::json& document);

// Logs each type error at SEVERE for `object`/`component`/`function` and returns false if there was
// any. At most kMaxLoggedConfigErrors are listed, then how many more there were.
bool acceptConfigTypes(const nlohmann::json& document, const void* object, const char* component,
                       const char* function);

inline constexpr size_t kMaxLoggedConfigErrors = 20;

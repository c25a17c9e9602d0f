// Comparing a table's declared columns with what an engine says its relation holds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/report/issue.hpp"

namespace tarvix {

// What an engine says one table's relation holds: each column's name and the engine's name of
// its type, in the relation's order; or why it could not say.
struct ObservedRelation {
    std::vector<std::pair<std::string, std::string>> columns;
    std::optional<std::string> unreadable;
};

// By table name. Tables that are not here are not compared.
using ObservedData = std::map<std::string, ObservedRelation, std::less<>>;

// How the declared columns compare with the data: a declared column the relation lacks or holds
// with a type that cannot carry the declared one (errors), a relation that could not be described
// (an error) go to `issues`; a column of the relation that the model does not declare to
// `warnings`.
void data_issues(const Project& project, const ObservedData& observed, std::vector<Issue>& issues,
                 std::vector<Issue>& warnings);

}  // namespace tarvix

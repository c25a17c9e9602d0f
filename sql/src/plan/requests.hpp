// What a query asks for, read before its parts are planned: each requested metric found, each
// definition and `having` condition read over metric names, each period definition used.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "core/src/model/project.hpp"
#include "core/src/model/project_index.hpp"
#include "sql/src/dialect.hpp"
#include "sql/src/plan/metrics.hpp"
#include "sql/src/plan/plan.hpp"
#include "sql/src/query_error.hpp"

namespace tarvix::sql {

// A metric name read in an expression over metrics: its node and its index into the requested
// metrics, or, for a period definition, into the periods used.
struct Ref {
    const Node* node = nullptr;
    std::size_t index = 0;
    bool period = false;
};

// A period definition used by the query: its metric's index into the requested metrics.
struct UsedPeriod {
    const Definition* definition = nullptr;
    std::size_t metric = 0;
};

// One output of the query: a requested metric's index into Requests::metrics, or a
// definition's into Requests::derived.
struct RequestedOutput {
    bool derived = false;
    std::size_t index = 0;
};

struct Requests {
    // The metrics requested in query order, then those that `having` and definitions read.
    std::vector<FoundMetric> metrics;
    std::vector<RequestedOutput> outputs;
    std::vector<Plan::Derived> derived;  // refs not yet placed: see derived_refs
    std::vector<std::vector<Ref>> derived_refs;
    std::vector<Plan::Having> having;  // refs not yet placed: see having_refs
    std::vector<std::vector<Ref>> having_refs;
    std::vector<UsedPeriod> periods;  // in order of first use
    // The metrics the query's `min` and `max` definitions stand for, which the plan keeps.
    std::vector<std::shared_ptr<const Metric>> extremes;
};

// Reads the query's metrics, definitions (extended rules) and `having` conditions (extended
// rules), returning the first refusal in that order: an unknown or ambiguous metric, metrics of
// two tables under the basic rules, a definition named as a model metric, a cycle, an aggregate
// in an expression over metrics, a `min` or `max` definition over no one column. Such a
// definition is a metric of its column's table: MIN or MAX of the column.
std::expected<Requests, QueryError> read_requests(const Project& project, const ProjectIndex& index,
                                                  const Query& query, const PlanOptions& options,
                                                  Dialect dialect);

}  // namespace tarvix::sql

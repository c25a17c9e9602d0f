#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/model/model.hpp"

namespace tarvix {

inline constexpr std::uint32_t SUPPORTED_SPEC_VERSION = 1;

struct ProjectInfo {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> owner;
};

// Descriptive metadata only: nothing ever connects or reads the variable `dsn_env` names.
struct Connection {
    ConnectionKind kind = ConnectionKind::Postgres;
    std::optional<std::string> dsn_env;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> database;
};

// The root mapping of `semantic.yml`.
struct Manifest {
    std::uint32_t tarvix = 0;
    ProjectInfo project;
    std::vector<std::string> models;
    // Ordered by name in byte order; a repeated name keeps the later entry.
    std::map<std::string, Connection> connections;
};

}  // namespace tarvix

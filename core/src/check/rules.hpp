// The rules a check applies, with what each is about.
#pragma once

#include <span>
#include <string_view>

namespace tarvix {

// One rule of a check: its id, what it is about (one line, as SARIF's rule descriptions carry it)
// and whether it stands for a file that does not read, which a command shows whatever it selects.
struct RuleInfo {
    std::string_view id;
    std::string_view about;
    bool load = false;
};

// Every rule a check applies, in a stable order: files that do not read, validation, expressions,
// warnings, then the comparison with the data.
std::span<const RuleInfo> check_rules();

}  // namespace tarvix

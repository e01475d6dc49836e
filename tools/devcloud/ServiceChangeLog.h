// The domain and own change logs of a status poll.
#pragma once

#include <nlohmann/json.hpp>

#include "Config.h"

namespace devcloud {

std::string Lower(std::string s);

// Fills reply["Changes"] and reply["SelfChanges"] from the file changes handed to account `a`.
void AddChangeLogs(const Account& a, const nlohmann::json& files, nlohmann::json& reply);

}  // namespace devcloud

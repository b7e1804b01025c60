#pragma once

#include <string>
#include <vector>

#include "config/settings.h"

// What a reload changes in the service list, one log line each: "Reload: [NAME] added",
// "... removed", "... changed: inport 9080 -> 9081, sslin 0 -> 1", and a changed order.
// Services are matched by name when every name is unique in both lists, else by position.
// Empty when the persistent fields of every service are the same, in the same order.
std::vector<std::string> describeServiceChanges(const std::vector<ServiceDefinition>& before,
                                                const std::vector<ServiceDefinition>& after);

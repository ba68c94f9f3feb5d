#pragma once

// The preflight's records (`PreflightPlan`, `DiscoveredTest`, `SkippedTest`) live with the
// other plan records.
#include "tool/discover.hpp"

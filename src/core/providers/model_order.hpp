#pragma once
// The order of the per-model rows of a snapshot: largest first by one figure, rows with equal
// figures in the order the provider produced them (the order in which the reply first named them).
#include <vector>

#include "core/store/models.hpp"

namespace quibrelle::providers {

enum class ModelOrderKey { quota, quotaUsd, tokenUsed };

// Stable sort, largest first. A plain "greater than" decides, so a NaN key counts as equal to every
// other key and its row keeps its place relative to its neighbours' comparisons.
void sort_models(std::vector<ModelUsageSummary>& rows, ModelOrderKey key);

}  // namespace quibrelle::providers

#include "core/providers/model_order.hpp"

#include <algorithm>

namespace quibrelle::providers {

void sort_models(std::vector<ModelUsageSummary>& rows, ModelOrderKey key) {
  auto figure = [key](const ModelUsageSummary& row) {
    switch (key) {
      case ModelOrderKey::quota: return row.quota;
      case ModelOrderKey::quotaUsd: return row.quotaUsd;
      case ModelOrderKey::tokenUsed: return row.tokenUsed;
    }
    return row.quota;
  };
  if (rows.size() < 2) return;
  // NaN keys make "greater than" no strict weak ordering, which std::stable_sort may not be given;
  // an insertion sort with the plain comparison is stable and well defined for any keys. Lists are
  // short (one row per model), except on hostile replies, where merge sort below takes over.
  if (std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return figure(row) != figure(row); })) {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return figure(a) > figure(b); });
    return;
  }
  // Bottom-up merge sort with the plain comparison: takes from the right run only when its head is
  // strictly greater, so equal (and NaN) rows keep their order.
  std::vector<ModelUsageSummary> buffer(rows.size());
  for (std::size_t width = 1; width < rows.size(); width *= 2) {
    for (std::size_t lo = 0; lo < rows.size(); lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, rows.size());
      const std::size_t hi = std::min(lo + 2 * width, rows.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = figure(rows[j]) > figure(rows[i]) ? rows[j++] : rows[i++];
      while (i < mid) buffer[k++] = rows[i++];
      while (j < hi) buffer[k++] = rows[j++];
    }
    std::swap(rows, buffer);
  }
}

}  // namespace quibrelle::providers

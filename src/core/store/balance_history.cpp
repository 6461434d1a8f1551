/*
 * Stores balance points as a run of sealed blocks followed by one open block, along with a total
 * and a per-station tally. New points enter the open block, which is sealed on reaching
 * kBlockPoints; the trims and resize go through remove_where, which rebuilds just the blocks that
 * lose points. Blocks, size_ and counts_ must change together, because size checks and count_of
 * trust the tallies without walking the points.
 */
#include "core/store/balance_history.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quibrelle {

BalanceHistory::BalanceHistory(std::vector<BalanceHistoryPoint> points) {
  size_ = points.size();
  const std::size_t sealed = points.size() / kBlockPoints;
  sealed_.reserve(sealed);
  auto at = points.begin();
  // Counting comes before the loop below moves the points, and their station ids, out of the
  // vector.
  for (const auto& point : points) count_in(point);
  for (std::size_t b = 0; b < sealed; ++b) {
    sealed_.push_back(seal(Block(std::make_move_iterator(at), std::make_move_iterator(at + kBlockPoints))));
    at += kBlockPoints;
  }
  // The remainder stays open: 2500 points give two sealed blocks and 452 open points.
  open_.assign(std::make_move_iterator(at), std::make_move_iterator(points.end()));
}

BalanceHistory::Sealed BalanceHistory::seal(Block points) {
  // The minimum is searched for rather than taken from the first point, so skipping by age holds
  // even if times are out of order.
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (const auto& point : points) oldest = std::min(oldest, point.fetchedAt);
  return Sealed{std::make_shared<const Block>(std::move(points)), oldest};
}

void BalanceHistory::count_out(const BalanceHistoryPoint& point) {
  auto found = counts_.find(point.stationId);
  // A station's entry goes with its last point, so counts_ holds no zero entries.
  if (found != counts_.end() && --found->second == 0) counts_.erase(found);
}

std::size_t BalanceHistory::count_of(std::string_view station) const {
  auto found = counts_.find(station);
  return found == counts_.end() ? 0 : found->second;
}

std::size_t BalanceHistory::drop_older_than(std::int64_t cutoff) {
  // A block whose oldest point is at or past the cutoff has nothing to drop and is skipped unread.
  return remove_where([&](const BalanceHistoryPoint& p) { return p.fetchedAt < cutoff; },
                      [&](const Sealed& block) { return block.oldest >= cutoff; },
                      std::numeric_limits<std::size_t>::max());
}

std::size_t BalanceHistory::drop_oldest_of(std::string_view station, std::size_t count) {
  if (count == 0) return 0;
  return remove_where([&](const BalanceHistoryPoint& p) { return p.stationId == station; },
                      [](const Sealed&) { return false; }, count);
}

BalanceHistory::BalanceHistory(std::initializer_list<BalanceHistoryPoint> points)
    : BalanceHistory(std::vector<BalanceHistoryPoint>(points)) {}

// Blocks may be short after drops, so the index is reduced block by block, not divided: with a
// full first block, 1500 becomes 476 in the second.
const BalanceHistoryPoint& BalanceHistory::operator[](std::size_t index) const {
  for (std::size_t b = 0; b < block_count(); ++b) {
    const Block& block = *block_at(b);
    if (index < block.size()) return block[index];
    index -= block.size();
  }
  throw std::out_of_range("balance history index");
}

const BalanceHistoryPoint& BalanceHistory::back() const {
  if (!open_.empty()) return open_.back();
  for (auto block = sealed_.rbegin(); block != sealed_.rend(); ++block) {
    if (!block->points->empty()) return block->points->back();
  }
  throw std::out_of_range("balance history is empty");
}

void BalanceHistory::seal_if_full() {
  if (open_.size() < kBlockPoints) return;
  sealed_.push_back(seal(std::move(open_)));
  // A moved-from vector has no guaranteed content, so a fresh block takes its place.
  open_ = Block();
  open_.reserve(kBlockPoints);
}

void BalanceHistory::push_back(BalanceHistoryPoint point) {
  count_in(point);
  open_.push_back(std::move(point));
  ++size_;
  seal_if_full();
}

void BalanceHistory::clear() {
  sealed_.clear();
  open_.clear();
  size_ = 0;
  counts_.clear();
}

void BalanceHistory::assign(std::size_t count, const BalanceHistoryPoint& point) {
  *this = BalanceHistory(std::vector<BalanceHistoryPoint>(count, point));
}

void BalanceHistory::resize(std::size_t count) {
  if (count >= size_) return;
  // Relies on remove_if visiting each point once, oldest first.
  std::size_t index = 0;
  (void)remove_if([&](const BalanceHistoryPoint&) { return index++ >= count; });
}

bool BalanceHistory::operator==(const BalanceHistory& other) const {
  // Equal sizes are checked first, as std::equal does not bound the second range.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

bool BalanceHistory::operator==(const std::vector<BalanceHistoryPoint>& other) const {
  return size_ == other.size() && std::equal(begin(), end(), other.begin());
}

std::size_t BalanceHistory::shared_blocks_with(const BalanceHistory& other) const {
  std::size_t shared = 0;
  for (const auto& block : sealed_) {
    for (const auto& theirs : other.sealed_) shared += block.points == theirs.points;
  }
  return shared;
}

}  // namespace quibrelle

#pragma once
// The balance history of every station, in the order its points were taken.
//
// A long-running app holds hundreds of thousands of points, and the whole AppData is copied while
// its lock is held (for a save, for a command's reply). The history therefore keeps its points in
// sealed blocks that are never changed once full and are shared between copies; only the newest,
// still open block is owned by each copy. Copying a history copies the block pointers and at most
// one block's points; a change to a sealed block (points dropped) replaces that block with a new one
// and leaves every other copy as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quibrelle {

// One balance sample; one per successful fetch whose balance is finite.
struct BalanceHistoryPoint {
  std::string stationId;
  std::string currency;
  double balance = 0;
  std::int64_t fetchedAt = 0;

  bool operator==(const BalanceHistoryPoint&) const = default;
};

class BalanceHistory {
 public:
  using value_type = BalanceHistoryPoint;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const BalanceHistoryPoint&;
  using const_reference = const BalanceHistoryPoint&;
  using Block = std::vector<BalanceHistoryPoint>;

  // Points per sealed block: small enough that copying the open block is cheap, large enough
  // that a long history has few blocks.
  static constexpr std::size_t kBlockPoints = 1024;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BalanceHistoryPoint;
    using difference_type = std::ptrdiff_t;
    using pointer = const BalanceHistoryPoint*;
    using reference = const BalanceHistoryPoint&;

    const_iterator() = default;
    reference operator*() const { return (*current_block())[index_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++index_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return block_ == other.block_ && index_ == other.index_; }

   private:
    friend class BalanceHistory;
    const_iterator(const BalanceHistory* owner, std::size_t block, std::size_t index)
        : owner_(owner), block_(block), index_(index) {
      settle();
    }
    const Block* current_block() const { return owner_->block_at(block_); }
    // Moves past the ends of blocks (and past empty ones) to the next point or to the end.
    void settle() {
      while (block_ < owner_->block_count() && index_ >= current_block()->size()) {
        ++block_;
        index_ = 0;
      }
    }

    const BalanceHistory* owner_ = nullptr;
    std::size_t block_ = 0;  // sealed blocks first, then the open one
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  BalanceHistory() = default;
  BalanceHistory(std::vector<BalanceHistoryPoint> points);  // NOLINT: a list of points converts
  BalanceHistory(std::initializer_list<BalanceHistoryPoint> points);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, block_count(), 0); }
  // Walks the blocks: for tests and short lists, not for loops over a long history.
  const BalanceHistoryPoint& operator[](std::size_t index) const;
  const BalanceHistoryPoint& front() const { return *begin(); }
  const BalanceHistoryPoint& back() const;

  void push_back(BalanceHistoryPoint point);
  void clear();
  void assign(std::size_t count, const BalanceHistoryPoint& point);
  void reserve(std::size_t) {}
  // Keeps the first `count` points (a history only shrinks this way).
  void resize(std::size_t count);

  // Drops every point for which `drop(point)` is true, keeping the others in order. `drop` is
  // called once per point, oldest first. Sealed blocks without a dropped point stay shared.
  // Returns how many points went.
  template <class Drop>
  std::size_t remove_if(Drop drop);

  // Drops the points taken before `cutoff`; reads only the blocks that hold such points.
  std::size_t drop_older_than(std::int64_t cutoff);
  // Drops the station's `count` oldest points; reads only as far as the last of them.
  std::size_t drop_oldest_of(std::string_view station, std::size_t count);
  // How many points the station has.
  std::size_t count_of(std::string_view station) const;

  // Calls `visit(point)` for the points with index in [from, to), in order.
  template <class Visit>
  void for_each_in(std::size_t from, std::size_t to, Visit visit) const;

  std::vector<BalanceHistoryPoint> to_vector() const { return {begin(), end()}; }

  // The same points in the same order, however they are split into blocks.
  bool operator==(const BalanceHistory& other) const;
  bool operator==(const std::vector<BalanceHistoryPoint>& other) const;

  // How many blocks this history shares with `other` (tests check that copies share storage).
  std::size_t shared_blocks_with(const BalanceHistory& other) const;

 private:
  // A sealed block with the time of its oldest point.
  struct Sealed {
    std::shared_ptr<const Block> points;
    std::int64_t oldest = 0;
  };
  static Sealed seal(Block points);

  std::size_t block_count() const { return sealed_.size() + 1; }
  const Block* block_at(std::size_t block) const {
    return block < sealed_.size() ? sealed_[block].points.get() : &open_;
  }
  void seal_if_full();
  void count_in(const BalanceHistoryPoint& point) { ++counts_[point.stationId]; }
  void count_out(const BalanceHistoryPoint& point);
  // remove_if over the blocks `skip` does not rule out, until `limit` points went.
  template <class Drop, class Skip>
  std::size_t remove_where(Drop drop, Skip skip, std::size_t limit);

  std::vector<Sealed> sealed_;
  Block open_;
  std::size_t size_ = 0;
  std::map<std::string, std::size_t, std::less<>> counts_;  // points per station
};

template <class Drop, class Skip>
std::size_t BalanceHistory::remove_where(Drop drop, Skip skip, std::size_t limit) {
  std::size_t removed = 0;
  auto dropped = [&](const BalanceHistoryPoint& p) {
    if (removed == limit || !drop(p)) return false;
    ++removed;
    count_out(p);
    return true;
  };
  std::vector<Sealed> kept;
  kept.reserve(sealed_.size());
  for (auto& block : sealed_) {
    // Most changes drop nothing from most blocks: those stay shared.
    const Block& points = *block.points;
    auto first = removed == limit || skip(block) ? points.end() : std::find_if(points.begin(), points.end(), dropped);
    if (first == points.end()) {
      kept.push_back(std::move(block));
      continue;
    }
    Block rest;
    rest.reserve(points.size() - 1);
    rest.assign(points.begin(), first);
    for (auto at = std::next(first); at != points.end(); ++at) {
      if (!dropped(*at)) rest.push_back(*at);
    }
    if (!rest.empty()) kept.push_back(seal(std::move(rest)));
  }
  sealed_ = std::move(kept);
  std::size_t out = 0;
  for (std::size_t i = 0; i < open_.size(); ++i) {
    if (dropped(open_[i])) continue;
    if (out != i) open_[out] = std::move(open_[i]);
    ++out;
  }
  open_.resize(out);
  size_ -= removed;
  return removed;
}

template <class Drop>
std::size_t BalanceHistory::remove_if(Drop drop) {
  return remove_where(std::move(drop), [](const Sealed&) { return false; }, std::numeric_limits<std::size_t>::max());
}

template <class Visit>
void BalanceHistory::for_each_in(std::size_t from, std::size_t to, Visit visit) const {
  std::size_t start = 0;  // index of the block's first point
  for (std::size_t b = 0; b < block_count() && start < to; ++b) {
    const Block& block = *block_at(b);
    const std::size_t stop = start + block.size();
    if (stop > from) {
      for (std::size_t i = from > start ? from - start : 0; i < block.size() && start + i < to; ++i) visit(block[i]);
    }
    start = stop;
  }
}

template <class Drop>
std::size_t erase_if(BalanceHistory& history, Drop drop) {
  return history.remove_if(std::move(drop));
}

}  // namespace quibrelle

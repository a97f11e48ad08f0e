// SPDX-License-Identifier: Apache-2.0
// Nodes of an unordered map kept for reuse instead of going back to the
// allocator: the timer tables, whose entries come and go with every message.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

template <class Map>
class RecycledNodes {
 public:
  // Takes the entry out of the map; its value is released now, its node kept.
  void Retire(Map& map, typename Map::iterator it) {
    auto node = map.extract(it);
    node.mapped() = typename Map::mapped_type{};
    if (nodes_.size() < kMostKept) nodes_.push_back(std::move(node));
  }

  // map[key] = value, in a kept node when there is one.
  void Put(Map& map, const typename Map::key_type& key, typename Map::mapped_type&& value) {
    if (nodes_.empty()) {
      map.insert_or_assign(key, std::move(value));
      return;
    }
    auto node = std::move(nodes_.back());
    nodes_.pop_back();
    node.key() = key;
    node.mapped() = std::move(value);
    auto done = map.insert(std::move(node));
    if (!done.inserted) {
      done.position->second = std::move(done.node.mapped());
      nodes_.push_back(std::move(done.node));
    }
  }

 private:
  static constexpr size_t kMostKept = 1024;
  std::vector<typename Map::node_type> nodes_;
};

}  // namespace platform

#pragma once

// A least-recently-used map with a fixed capacity; capacity 0 stores nothing. Not thread-safe.
//
//   avk2::LruCache<std::string, int> cache(2);
//   cache.put("a", 1);
//   if (const int* value = cache.get("a")) { ... }   // "a" is now the most recent

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace avk2 {

template <class Key, class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  // The stored value, made the most recent; null when the key is absent.
  Value* get(const Key& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
      return nullptr;
    }
    recency_.splice(recency_.begin(), recency_, found->second.second);
    found->second.second = recency_.begin();
    return &found->second.first;
  }

  // Stores the value as the most recent, evicting the least recent entries past the capacity, and
  // returns a copy of what is stored (the value itself when the capacity is 0).
  Value put(const Key& key, Value value) {
    if (capacity_ == 0) {
      return value;
    }
    if (Value* stored = get(key)) {
      *stored = std::move(value);
      return *stored;
    }
    recency_.push_front(key);
    const auto inserted = entries_.emplace(key, std::make_pair(std::move(value), recency_.begin())).first;
    Value result = inserted->second.first;
    while (entries_.size() > capacity_) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    return result;
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_ = 0;
  std::list<Key> recency_;  // most recently used first
  std::unordered_map<Key, std::pair<Value, typename std::list<Key>::iterator>> entries_;
};

}  // namespace avk2

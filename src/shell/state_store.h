// Typed shared state of the application: one record per type, found by its
// type from any handler.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace k7m::shell {

class StateStore {
 public:
  // Stores `value` unless a record of the same type is already there; the
  // first one stays. Returns whether it was stored.
  template <class T>
  bool manage(T value) {
    auto [it, inserted] = records_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>(std::move(value));
    return inserted;
  }

  template <class T>
  T* get() {
    auto it = records_.find(std::type_index(typeid(T)));
    return it == records_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace k7m::shell

// One move-only owner for every kind of system handle; a traits type per kind says what "none" is
// and how a handle of that kind is closed.
#pragma once

#include <utility>

namespace platform {

// Traits: `Value` (the handle's type), `static Value Invalid()`, `static bool IsValid(Value)` and
// `static void Close(Value)`, which is only ever called on a valid handle.
template <class Traits>
class Owner {
 public:
  using Value = typename Traits::Value;

  Owner() = default;
  explicit Owner(Value value) : value_(value) {}
  ~Owner() { Reset(); }
  Owner(Owner&& other) noexcept : value_(other.Release()) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  Value Get() const { return value_; }
  bool Valid() const { return Traits::IsValid(value_); }
  // Hands the handle over to the caller, who closes it from now on.
  Value Release() { return std::exchange(value_, Traits::Invalid()); }
  // Closes the handle held, if any, and holds value instead.
  void Reset(Value value = Traits::Invalid()) {
    const Value old = std::exchange(value_, value);
    if (Traits::IsValid(old)) Traits::Close(old);
  }

 private:
  Value value_ = Traits::Invalid();
};

}  // namespace platform

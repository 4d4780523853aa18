#pragma once

#include <mutex>
#include <utility>

namespace velunor {

/// A value that is reached only under its mutex. `write()` hands out the value for
/// changes, `read()` a `const` view, so a section that only looks cannot change
/// anything by mistake. Both keep the lock for as long as they live; `lock()` gives
/// it to a condition variable.
template <class T>
class Guarded {
  public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class V>
    class Access {
      public:
        Access(std::mutex& mutex, V& value) : lock_(mutex), value_(&value) {}
        V* operator->() const { return value_; }
        V& operator*() const { return *value_; }
        std::unique_lock<std::mutex>& lock() { return lock_; }
        void unlock() { lock_.unlock(); }

      private:
        std::unique_lock<std::mutex> lock_;
        V* value_;
    };

    Access<T> write() { return Access<T>(mutex_, value_); }
    Access<const T> read() const { return Access<const T>(mutex_, value_); }

  private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace velunor

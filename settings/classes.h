// Single-instance rule shared by process-wide objects.
#pragma once

#include <utility>

namespace ksv {

// A class T deriving from Singleton<T> has at most one instance per process:
// the first instance() call constructs it with the given arguments; every later
// call, with whatever arguments, returns the same object and constructs nothing.
// The instance is never discarded or replaced.
template <typename T>
class Singleton {
public:
    template <typename... Args>
    static T& instance(Args&&... args) {
        static T* object = new T(std::forward<Args>(args)...);
        return *object;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;
};

}  // namespace ksv

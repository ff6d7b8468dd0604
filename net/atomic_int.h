#pragma once
// AtomicInt: interlocked operations on a 32-bit integer given by address.
// Safe for any number of threads as long as every access to the integer
// goes through these operations.
#include <atomic>
#include <cstdint>

namespace velmora {

class AtomicInt {
public:
    // Returns the incremented value.
    static int32_t increment(int32_t* address) {
        return std::atomic_ref<int32_t>(*address).fetch_add(1) + 1;
    }
    // Returns the decremented value.
    static int32_t decrement(int32_t* address) {
        return std::atomic_ref<int32_t>(*address).fetch_sub(1) - 1;
    }
    // Stores value; returns the previous value.
    static int32_t exchange(int32_t* address, int32_t value) {
        return std::atomic_ref<int32_t>(*address).exchange(value);
    }
    // Adds value; returns the previous value.
    static int32_t exchangeAdd(int32_t* address, int32_t value) {
        return std::atomic_ref<int32_t>(*address).fetch_add(value);
    }
    // Stores newValue only when the stored value equals comparand; returns
    // the previous value either way.
    static int32_t compareExchange(int32_t* address, int32_t comparand, int32_t newValue) {
        std::atomic_ref<int32_t>(*address).compare_exchange_strong(comparand, newValue);
        return comparand;
    }
};

}  // namespace velmora

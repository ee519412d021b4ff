// The platform layer's reader/writer lock and condition as owned C++ objects:
// the lock has the member names std::unique_lock and std::shared_lock take,
// and the condition waits with a std::shared_lock of it. Short of memory a
// lock or condition is made without its handle: its owner checks valid()
// before using it.
#pragma once

#include "ovra-platform.h"
#include "ovra.h"

#include <mutex>  // std::unique_lock
#include <shared_mutex>  // std::shared_lock

class ovra_rwlock {
public:
    ovra_rwlock() : lock_(ovra_plat_rwlock_new()) {}
    ~ovra_rwlock() {
        if (lock_ != nullptr) ovra_plat_rwlock_free(lock_);
    }
    ovra_rwlock(const ovra_rwlock&) = delete;
    ovra_rwlock& operator=(const ovra_rwlock&) = delete;

    void lock() { ovra_plat_rwlock_lock(lock_); }
    void unlock() { ovra_plat_rwlock_unlock(lock_); }
    void lock_shared() { ovra_plat_rwlock_lock_shared(lock_); }
    void unlock_shared() { ovra_plat_rwlock_unlock_shared(lock_); }
    ovra_plat_rwlock handle() const { return lock_; }
    bool valid() const { return lock_ != nullptr; }

private:
    ovra_plat_rwlock lock_;
};

class ovra_condition {
public:
    ovra_condition() : cond_(ovra_plat_cond_new()) {}
    ~ovra_condition() {
        if (cond_ != nullptr) ovra_plat_cond_free(cond_);
    }
    ovra_condition(const ovra_condition&) = delete;
    ovra_condition& operator=(const ovra_condition&) = delete;

    // Sleeps until a broadcast, or wakes early: callers check their state again.
    void wait(std::shared_lock<ovra_rwlock>& guard) { ovra_plat_cond_wait_shared(cond_, guard.mutex()->handle()); }
    void notify_all() { ovra_plat_cond_broadcast(cond_); }
    bool valid() const { return cond_ != nullptr; }

private:
    ovra_plat_cond cond_;
};

/*
 * Runs the support library's life cycle: start-up checks, pool allocation with low-memory retries,
 * and callbacks to run at shutdown. The callbacks hang on an intrusive list whose head and nodes
 * come from the same pool, so start() stores the backend before it allocates. stop() runs them in
 * the order they were added and leaves the backend in place.
 */
#include "core/support.h"

#include <new>

namespace lumaduct::core {

// kPoolPaged is tested first and so overrides kPoolExecutable. With flags 0, version 0x0601 gives
// NonPaged and 0x0602 gives NonPagedNx.
PoolType pool_type_for(std::uint32_t flags, std::uint32_t system_version) {
    if ((flags & kPoolPaged) != 0) return PoolType::Paged;
    if ((flags & kPoolExecutable) != 0 || system_version < kWindows8) return PoolType::NonPaged;
    return PoolType::NonPagedNx;
}

void list_append(List& list, ListNode& node) {
    node.prev = list.last;
    node.next = nullptr;
    if (list.last != nullptr) {
        list.last->next = &node;
    } else {
        list.first = &node;
    }
    list.last = &node;
    ++list.count;
}

// The node must be in this list, since count drops without a check. Its own links are cleared
// last, after the neighbours and both ends have been set from them.
void list_remove(List& list, ListNode& node) {
    if (node.prev != nullptr) node.prev->next = node.next;
    if (node.next != nullptr) node.next->prev = node.prev;
    if (list.first == &node) list.first = node.next;
    if (list.last == &node) list.last = node.prev;
    node.prev = nullptr;
    node.next = nullptr;
    --list.count;
}

ListNode* list_remove_first(List& list) {
    ListNode* node = list.first;
    if (node != nullptr) list_remove(list, *node);
    return node;
}

bool SupportLibrary::start(std::uint32_t system_version, std::uint64_t performance_frequency, PoolBackend& pool) {
    // A failed start is remembered too: later calls return false until stop() clears the flags.
    if (started_) return start_result_;
    started_ = true;
    start_result_ = false;
    system_version_ = system_version;
    pool_ = &pool;
    if (system_version < kWindowsXp) return false;
    performance_frequency_ = performance_frequency;
    if (performance_frequency == 0) return false;
    void* memory = pool_allocate(sizeof(List), 0);
    if (memory == nullptr) return false;
    exit_callbacks_ = new (memory) List{};
    initialised_ = true;
    start_result_ = true;
    return true;
}

void SupportLibrary::stop() {
    if (exit_callbacks_ != nullptr) {
        // Each node is unlinked before its callback runs, so a callback may add another one; it
        // joins the live list and runs in this same loop.
        while (ListNode* node = list_remove_first(*exit_callbacks_)) {
            auto* exit = static_cast<ExitNode*>(node);
            exit->callback(exit->context);
            pool_free(exit);
        }
        pool_free(exit_callbacks_);
        exit_callbacks_ = nullptr;
    }
    initialised_ = false;
    started_ = false;
    start_result_ = false;
}

void* SupportLibrary::pool_allocate(std::size_t size, std::uint32_t flags) {
    if (pool_ == nullptr) return nullptr;
    const PoolType type = pool_type_for(flags, system_version_);
    void* memory = pool_->allocate(size, type);
    // No limit on attempts here: the loop ends when memory arrives or the callback returns false.
    while (memory == nullptr && low_memory_ != nullptr && low_memory_(size, low_memory_context_)) {
        memory = pool_->allocate(size, type);
    }
    if (memory != nullptr && (flags & kPoolZero) != 0) fill_bytes(memory, 0, size);
    return memory;
}

void SupportLibrary::pool_free(void* memory) {
    if (memory == nullptr || pool_ == nullptr) return;
    pool_->release(memory);
}

bool SupportLibrary::add_exit_callback(ExitCallback callback, void* context) {
    if (exit_callbacks_ == nullptr || callback == nullptr) return false;
    void* memory = pool_allocate(sizeof(ExitNode), 0);
    if (memory == nullptr) return false;
    auto* node = new (memory) ExitNode{};
    node->callback = callback;
    node->context = context;
    list_append(*exit_callbacks_, *node);
    return true;
}

void SupportLibrary::set_low_memory_callback(LowMemoryCallback callback, void* context) {
    low_memory_ = callback;
    low_memory_context_ = context;
}

}  // namespace lumaduct::core

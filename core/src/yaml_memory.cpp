#include "yaml_memory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// Every block starts 16 bytes after its header, which keeps the C library's alignment.
struct Header {
    std::uint64_t size_class;  // kLarge for a block of the C library's
    std::uint64_t word;        // pooled: the owning pool; large: the size asked for
};
static_assert(sizeof(Header) == 16);

constexpr std::uint64_t kLarge = ~std::uint64_t{0};
constexpr std::size_t kClasses = 9;  // 16, 32, ... 4,096 bytes
constexpr std::size_t kLargestPooled = std::size_t{16} << (kClasses - 1);
constexpr std::size_t kChunkSize = std::size_t{64} << 10;

constexpr std::size_t class_size(std::size_t size_class) { return std::size_t{16} << size_class; }

std::size_t class_of(std::size_t size) {
    return size <= 16 ? 0 : static_cast<std::size_t>(std::bit_width(size - 1)) - 4;
}

struct Pool {
    std::array<void*, kClasses> free_lists{};
    char* bump = nullptr;
    std::size_t room = 0;
    std::vector<void*> chunks;

    // A block of `size_class`, or null when no chunk can be had.
    void* take(std::size_t size_class) {
        if (void* block = free_lists[size_class]) {
            std::memcpy(&free_lists[size_class], block, sizeof(void*));
            return block;
        }
        const std::size_t need = sizeof(Header) + class_size(size_class);
        if (room < need && !add_chunk()) return nullptr;
        auto* header = reinterpret_cast<Header*>(bump);
        bump += need;
        room -= need;
        *header = {size_class, reinterpret_cast<std::uint64_t>(this)};
        return header + 1;
    }

    // Out of line: the common path of `take` stays short.
    [[gnu::noinline]] bool add_chunk() noexcept {
        void* chunk = std::malloc(kChunkSize);
        if (chunk == nullptr) return false;
        try {
            chunks.push_back(chunk);
        } catch (...) {
            std::free(chunk);
            return false;
        }
        bump = static_cast<char*>(chunk);
        room = kChunkSize;
        return true;
    }

    void give_back(void* block, std::size_t size_class) {
        std::memcpy(block, &free_lists[size_class], sizeof(void*));
        free_lists[size_class] = block;
    }

    // Lets every block go. The first chunk is kept for the thread's next parse, so that a
    // thread reading file after file does not hand a chunk back and fault it in again each time.
    void release() {
        free_lists = {};
        if (chunks.empty()) return;
        for (std::size_t i = 1; i < chunks.size(); ++i) std::free(chunks[i]);
        chunks.resize(1);
        bump = static_cast<char*>(chunks.front());
        room = kChunkSize;
    }

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (void* chunk : chunks) std::free(chunk);
    }
};

thread_local Pool pool;
// The thread's pool while a scope has it open, else null: the one thread-local read of every
// allocation.
thread_local Pool* open_pool = nullptr;

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

void* large_block(std::size_t size) {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    *header = {kLarge, size};
    return header + 1;
}

}  // namespace

extern "C" {

void* tarvix_yaml_malloc(std::size_t size) {
    if constexpr (!kPooled) return std::malloc(size);
    Pool* const open = open_pool;
    if (open == nullptr || size > kLargestPooled) return large_block(size);
    return open->take(class_of(size));
}

void tarvix_yaml_free(void* block) {
    if constexpr (!kPooled) return std::free(block);
    if (block == nullptr) return;
    Header* header = header_of(block);
    if (header->size_class == kLarge) {
        std::free(header);
        return;
    }
    // The pool is still open: libyaml frees everything it allocated, on the same thread,
    // before the scope that opened the pool closes.
    reinterpret_cast<Pool*>(header->word)->give_back(block, header->size_class);
}

void* tarvix_yaml_realloc(void* block, std::size_t size) {
    if constexpr (!kPooled) return std::realloc(block, size);
    if (block == nullptr) return tarvix_yaml_malloc(size);
    Header* header = header_of(block);
    if (header->size_class == kLarge) {
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        auto* moved = static_cast<Header*>(std::realloc(header, sizeof(Header) + size));
        if (moved == nullptr) return nullptr;
        moved->word = size;
        return moved + 1;
    }
    const std::size_t capacity = class_size(header->size_class);
    if (size <= capacity) return block;
    void* grown = tarvix_yaml_malloc(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, capacity);
    tarvix_yaml_free(block);
    return grown;
}

char* tarvix_yaml_strdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(tarvix_yaml_malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

}  // extern "C"

namespace tarvix {

YamlMemoryScope::YamlMemoryScope() {
    if (kPooled && open_pool == nullptr) {
        open_pool = &pool;
        owner_ = true;
    }
}

YamlMemoryScope::~YamlMemoryScope() {
    if (!owner_) return;
    open_pool = nullptr;
    pool.release();
}

}  // namespace tarvix

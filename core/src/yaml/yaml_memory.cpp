#include "core/src/yaml/yaml_memory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TARVIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIX_ASAN 1
#endif
#endif

#if defined(TARVIX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
// MemorySanitizer tracks initialisation through the C library's allocator only.
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// Under AddressSanitizer every byte of the pool that no live block owns is poisoned (headers,
// free blocks, the unused rest of a chunk and of a block's size class), so a read or write
// through a stale or overrunning pointer is reported as it would be with the C library's
// allocator. Checked builds (debug or AddressSanitizer) also check each header on free.
#if defined(TARVIX_ASAN)
constexpr bool kChecked = true;
void poison(const void* at, std::size_t size) {
    ASAN_POISON_MEMORY_REGION(at, size);
}
void unpoison(const void* at, std::size_t size) {
    ASAN_UNPOISON_MEMORY_REGION(at, size);
}
bool poisoned(const void* at) {
    return __asan_address_is_poisoned(at) != 0;
}
#else
#if defined(NDEBUG)
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
bool poisoned(const void*) {
    return false;
}
#endif

[[noreturn]] void broken(const char* what, const void* block) {
    std::fprintf(stderr, "tarvix: yaml memory: %s (block %p)\n", what, block);
    std::abort();
}

// Every block starts 16 bytes after its header, which keeps the C library's alignment.
struct Header {
    std::uint32_t size_class;  // kLarge for a block of the C library's
    std::uint32_t size;        // pooled: the bytes asked for
    std::uint64_t word;        // pooled: the owning pool; large: the bytes asked for
};
static_assert(sizeof(Header) == 16);

constexpr std::uint32_t kLarge = ~std::uint32_t{0};
constexpr std::size_t kClasses = 9;  // 16, 32, ... 4,096 bytes
constexpr std::size_t kLargestPooled = std::size_t{16} << (kClasses - 1);
constexpr std::size_t kChunkSize = std::size_t{64} << 10;

constexpr std::size_t class_size(std::size_t size_class) {
    return std::size_t{16} << size_class;
}

std::size_t class_of(std::size_t size) {
    return size <= 16 ? 0 : static_cast<std::size_t>(std::bit_width(size - 1)) - 4;
}

Header* header_of(void* block) {
    return static_cast<Header*>(block) - 1;
}

// Headers stay poisoned: only these two touch them.
Header read_header(void* block) {
    Header* header = header_of(block);
    unpoison(header, sizeof(Header));
    const Header copy = *header;
    poison(header, sizeof(Header));
    return copy;
}

void write_header(Header* header, const Header& value) {
    unpoison(header, sizeof(Header));
    *header = value;
    poison(header, sizeof(Header));
}

// The bytes of a live block that its owner may touch; a block of no bytes keeps one, so that a
// block still in use is never mistaken for a free one.
void open_block(void* block, std::size_t size) {
    unpoison(block, std::max<std::size_t>(size, 1));
}

struct Pool {
    std::array<void*, kClasses> free_lists{};
    char* bump = nullptr;
    std::size_t room = 0;
    std::vector<void*> chunks;

    // A block of `size` bytes, or null when no chunk can be had.
    void* take(std::size_t size) {
        const std::size_t size_class = class_of(size);
        if (void* block = free_lists[size_class]) {
            unpoison(block, sizeof(void*));
            std::memcpy(&free_lists[size_class], block, sizeof(void*));
            poison(block, sizeof(void*));
            write_header(header_of(block),
                         {static_cast<std::uint32_t>(size_class), static_cast<std::uint32_t>(size),
                          reinterpret_cast<std::uint64_t>(this)});
            open_block(block, size);
            return block;
        }
        const std::size_t need = sizeof(Header) + class_size(size_class);
        if (room < need && !add_chunk()) return nullptr;
        auto* header = reinterpret_cast<Header*>(bump);
        bump += need;
        room -= need;
        write_header(header,
                     {static_cast<std::uint32_t>(size_class), static_cast<std::uint32_t>(size),
                      reinterpret_cast<std::uint64_t>(this)});
        open_block(header + 1, size);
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
        poison(chunk, kChunkSize);
        bump = static_cast<char*>(chunk);
        room = kChunkSize;
        return true;
    }

    void give_back(void* block, std::size_t size_class) {
        poison(block, class_size(size_class));
        unpoison(block, sizeof(void*));
        std::memcpy(block, &free_lists[size_class], sizeof(void*));
        poison(block, sizeof(void*));
        free_lists[size_class] = block;
    }

    // Lets every block go. The first chunk is kept for the thread's next parse, so that a
    // thread reading file after file does not hand a chunk back and fault it in again each time.
    void release() {
        free_lists = {};
        if (chunks.empty()) return;
        for (std::size_t i = 1; i < chunks.size(); ++i) free_chunk(chunks[i]);
        chunks.resize(1);
        bump = static_cast<char*>(chunks.front());
        room = kChunkSize;
        poison(bump, kChunkSize);
    }

    static void free_chunk(void* chunk) {
        unpoison(chunk, kChunkSize);
        std::free(chunk);
    }

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (void* chunk : chunks) free_chunk(chunk);
    }
};

thread_local Pool pool;
// The thread's pool while a scope has it open, else null: the one thread-local read of every
// allocation.
thread_local Pool* open_pool = nullptr;

void* large_block(std::size_t size) {
    if (size > SIZE_MAX - sizeof(Header)) return nullptr;
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    write_header(header, {kLarge, 0, size});
    return header + 1;
}

// The header of a block handed to free or realloc. Checked builds make sure it is one of ours:
// a large block, or a live block of the pool that this thread has open (libyaml frees
// everything it allocated, on the same thread, before the scope that opened the pool closes).
Header checked_header(void* block) {
    const Header header = read_header(block);
    if constexpr (kChecked) {
        if (header.size_class == kLarge) return header;
        if (header.size_class >= kClasses || header.size > class_size(header.size_class))
            broken("not a block of the pool", block);
        if (open_pool == nullptr || header.word != reinterpret_cast<std::uint64_t>(open_pool))
            broken("block of a pool this thread does not have open", block);
        if (poisoned(block)) broken("block freed twice", block);
    }
    return header;
}

}  // namespace

extern "C" {

void* tarvix_yaml_malloc(std::size_t size) {
    if constexpr (!kPooled) return std::malloc(size);
    Pool* const open = open_pool;
    if (open == nullptr || size > kLargestPooled) return large_block(size);
    return open->take(size);
}

void tarvix_yaml_free(void* block) {
    if constexpr (!kPooled) return std::free(block);
    if (block == nullptr) return;
    const Header header = checked_header(block);
    if (header.size_class == kLarge) {
        unpoison(header_of(block), sizeof(Header));
        std::free(header_of(block));
        return;
    }
    reinterpret_cast<Pool*>(header.word)->give_back(block, header.size_class);
}

void* tarvix_yaml_realloc(void* block, std::size_t size) {
    if constexpr (!kPooled) return std::realloc(block, size);
    if (block == nullptr) return tarvix_yaml_malloc(size);
    Header header = checked_header(block);
    if (header.size_class == kLarge) {
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        unpoison(header_of(block), sizeof(Header));
        auto* moved = static_cast<Header*>(std::realloc(header_of(block), sizeof(Header) + size));
        if (moved == nullptr) {
            poison(header_of(block), sizeof(Header));
            return nullptr;
        }
        write_header(moved, {kLarge, 0, size});
        return moved + 1;
    }
    if (size <= class_size(header.size_class)) {
        poison(block, class_size(header.size_class));
        open_block(block, size);
        header.size = static_cast<std::uint32_t>(size);
        write_header(header_of(block), header);
        return block;
    }
    void* grown = tarvix_yaml_malloc(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, header.size);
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

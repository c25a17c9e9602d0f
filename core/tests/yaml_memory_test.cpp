#include "core/src/yaml/yaml_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

// Fills a block with a pattern that tells blocks and positions apart.
void fill(void* block, std::size_t size, unsigned seed) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed * 31 + i);
}

bool holds(const void* block, std::size_t size, unsigned seed) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(seed * 31 + i)) return false;
    }
    return true;
}

// What libyaml does with its memory: strings grown by doubling from a few bytes to past the
// largest pooled size, many blocks alive at once across several chunks, blocks freed and taken
// again. Every block must keep its bytes, inside a scope (the second one on the thread starts
// in the chunk the first kept) and outside one.
TEST(YamlMemory, BlocksKeepTheirBytesThroughGrowthAndReuse) {
    for (const bool scoped : {true, true, false}) {
        std::optional<YamlMemoryScope> scope;
        if (scoped) scope.emplace();

        std::size_t size = 1;
        void* grown = tarvix_yaml_malloc(size);
        fill(grown, size, 7);
        while (size < 20000) {
            const std::size_t larger = size * 2 + 3;
            grown = tarvix_yaml_realloc(grown, larger);
            ASSERT_NE(grown, nullptr);
            EXPECT_TRUE(holds(grown, size, 7)) << "grown to " << larger;
            fill(grown, larger, 7);
            size = larger;
        }
        grown = tarvix_yaml_realloc(grown, 10);  // shrinking keeps the first bytes
        EXPECT_TRUE(holds(grown, 10, 7));
        tarvix_yaml_free(grown);

        std::vector<std::pair<void*, std::size_t>> blocks;
        for (unsigned i = 0; i < 5000; ++i) {
            const std::size_t bytes = 1 + (i * 37) % 700;
            void* block = tarvix_yaml_malloc(bytes);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
            fill(block, bytes, i);
            blocks.emplace_back(block, bytes);
        }
        for (unsigned i = 0; i < blocks.size(); i += 2) tarvix_yaml_free(blocks[i].first);
        for (unsigned i = 0; i < blocks.size(); i += 2) {
            blocks[i].first = tarvix_yaml_malloc(blocks[i].second);
            fill(blocks[i].first, blocks[i].second, i);
        }
        for (unsigned i = 0; i < blocks.size(); ++i) {
            EXPECT_TRUE(holds(blocks[i].first, blocks[i].second, i)) << "block " << i;
            tarvix_yaml_free(blocks[i].first);
        }

        char* copy = tarvix_yaml_strdup("anchor");
        EXPECT_STREQ(copy, "anchor");
        tarvix_yaml_free(copy);
        tarvix_yaml_free(nullptr);
    }
}

// A block the C library made outside any scope may be grown and freed inside one, and a scope
// opened inside another leaves the pool to the outer one.
TEST(YamlMemory, ScopesAndTheCLibraryMeet) {
    void* before = tarvix_yaml_malloc(40);
    fill(before, 40, 3);
    {
        const YamlMemoryScope outer;
        void* pooled = tarvix_yaml_malloc(24);
        fill(pooled, 24, 4);
        {
            const YamlMemoryScope inner;
            before = tarvix_yaml_realloc(before, 90);
            EXPECT_TRUE(holds(before, 40, 3));
        }
        EXPECT_TRUE(holds(pooled, 24, 4));
        void* after_inner = tarvix_yaml_malloc(24);
        fill(after_inner, 24, 5);
        EXPECT_TRUE(holds(pooled, 24, 4));
        tarvix_yaml_free(pooled);
        tarvix_yaml_free(after_inner);
        tarvix_yaml_free(before);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// Under AddressSanitizer the pool reports what the C library's allocator would: a byte touched
// past the size asked for (also after shrinking in place), a block touched after it went back,
// and a block freed twice or not of the pool.
TEST(YamlMemoryDeathTest, FaultsInPooledBlocksAreReported) {
    if (!kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto touch = [](void* block, std::size_t at) {
        static_cast<volatile char*>(block)[at] = 1;
    };
    EXPECT_DEATH(
        {
            const YamlMemoryScope scope;
            touch(tarvix_yaml_malloc(20), 20);
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            const YamlMemoryScope scope;
            void* block = tarvix_yaml_realloc(tarvix_yaml_malloc(30), 10);
            touch(block, 12);
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            const YamlMemoryScope scope;
            void* block = tarvix_yaml_malloc(64);
            tarvix_yaml_free(block);
            touch(block, 0);
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            const YamlMemoryScope scope;
            void* block = tarvix_yaml_malloc(64);
            tarvix_yaml_free(block);
            tarvix_yaml_free(block);
        },
        "block freed twice");
    EXPECT_DEATH(
        {
            auto* raw = static_cast<char*>(std::malloc(64));
            std::memset(raw, 0xab, 64);
            tarvix_yaml_free(raw + 32);
        },
        "not a block of the pool");
}

// Within the sizes asked for, under any sanitizer, nothing is reported: the bytes a block keeps
// through growth in place and across a move are all readable.
TEST(YamlMemory, GrowthInPlaceOpensTheNewBytes) {
    const YamlMemoryScope scope;
    void* block = tarvix_yaml_malloc(5);
    fill(block, 5, 9);
    block = tarvix_yaml_realloc(block, 16);  // same size class
    EXPECT_TRUE(holds(block, 5, 9));
    fill(block, 16, 9);
    block = tarvix_yaml_realloc(block, 17);  // the next class: moved
    EXPECT_TRUE(holds(block, 16, 9));
    fill(block, 17, 9);
    block = tarvix_yaml_realloc(block, 3);
    block = tarvix_yaml_realloc(block, 32);
    EXPECT_TRUE(holds(block, 3, 9));
    fill(block, 32, 9);
    tarvix_yaml_free(block);
    void* empty = tarvix_yaml_malloc(0);
    EXPECT_NE(empty, nullptr);
    tarvix_yaml_free(empty);
}

}  // namespace
}  // namespace tarvix

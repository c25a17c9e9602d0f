#pragma once

#include <cstddef>

// libyaml is linked with its calls to malloc, realloc, free and strdup renamed to these (see
// core/CMakeLists.txt). Parsing a model file makes over a thousand small allocations, nearly
// all freed again within a few events; in a process with several threads the C library's
// allocator pays for locking on every one of them.
extern "C" {
void* tarvix_yaml_malloc(std::size_t size);
void* tarvix_yaml_realloc(void* block, std::size_t size);
void tarvix_yaml_free(void* block);
char* tarvix_yaml_strdup(const char* text);
}

namespace tarvix {

// While one is alive on a thread, libyaml's allocations on that thread come from a pool of its
// own: small blocks in size classes with free lists, carved from a few large chunks, larger
// blocks from the C library. The pool's blocks are let go when the scope ends (one chunk is kept
// for the thread's next scope), so everything libyaml allocated on the thread in the meantime
// must have been freed by then, on the same thread (parsers and events are deleted inside the
// scope). Outside a scope, and in builds with MemorySanitizer, the C library serves every
// allocation; under AddressSanitizer the pool poisons every byte that no live block owns. A scope
// opened inside another one on the same thread adds nothing: the outer one keeps the pool.
class YamlMemoryScope {
  public:
    YamlMemoryScope();
    ~YamlMemoryScope();
    YamlMemoryScope(const YamlMemoryScope&) = delete;
    YamlMemoryScope& operator=(const YamlMemoryScope&) = delete;

  private:
    bool owner_ = false;
};

}  // namespace tarvix

// Memory for a decoder's packed elements and texts: blocks that never move and are all freed
// together when the arena goes. Past the first few small blocks, blocks are 2 MiB-aligned
// mappings with transparent huge pages advised: filling memory costs mostly page faults, and a
// huge page takes one fault where small pages take 512.
//
// Threading: one arena per decode call, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace BTML
{

class PageArena
{
  public:
    PageArena() = default;
    ~PageArena();
    PageArena(const PageArena&) = delete;
    PageArena& operator=(const PageArena&) = delete;

    // Uninitialised memory for `size` bytes aligned to `align` (a power of two up to 64).
    void* allocate(std::size_t size, std::size_t align)
    {
        const std::size_t pad =
            (align - (reinterpret_cast<std::uintptr_t>(mFree) & (align - 1))) & (align - 1);
        if (mFree == nullptr || size + pad > mLeft)
            return allocateSlow(size, align);
        char* at = mFree + pad;
        mFree = at + size;
        mLeft -= size + pad;
        return at;
    }

    // Bytes taken from the system so far.
    std::size_t reserved() const { return mReserved; }

  private:
    struct Block {
        char* base = nullptr;
        std::size_t size = 0;
        bool mapped = false;
    };

    void* allocateSlow(std::size_t size, std::size_t align);
    Block newBlock(std::size_t size);

    std::vector<Block> mBlocks;
    char* mFree = nullptr;
    std::size_t mLeft = 0;
    std::size_t mReserved = 0;
};

} // namespace BTML

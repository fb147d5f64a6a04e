#include "libtbem/src/PageArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace BTML
{

namespace
{
constexpr std::size_t kSmallBlock = 64 * 1024;
constexpr std::size_t kHuge = 2 * 1024 * 1024;
// Reserved bytes from which blocks are mapped with huge pages advised.
constexpr std::size_t kMapFrom = 256 * 1024;
constexpr std::size_t kMaxBlock = 16 * kHuge;

// One first block kept per thread between arenas: small decodes one after the other then
// take no memory from the heap at all.
thread_local std::unique_ptr<char[]> tSpareBlock;
} // namespace

PageArena::~PageArena()
{
    for (const Block& b : mBlocks) {
        if (b.mapped)
            munmap(b.base, b.size);
        else if (b.size == kSmallBlock && !tSpareBlock)
            tSpareBlock.reset(b.base);
        else
            delete[] b.base;
    }
}

PageArena::Block PageArena::newBlock(std::size_t size)
{
    Block b;
    if (size >= kHuge) {
        // Map one huge page more than needed and trim both ends to a 2 MiB boundary.
        size = (size + kHuge - 1) / kHuge * kHuge;
        void* p = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (start + kHuge - 1) & ~(std::uintptr_t(kHuge) - 1);
        if (aligned > start)
            munmap(p, aligned - start);
        const std::uintptr_t end = start + size + kHuge;
        if (end > aligned + size)
            munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
        b.base = reinterpret_cast<char*>(aligned);
        madvise(b.base, size, MADV_HUGEPAGE); // advice only: small pages still work
        b.mapped = true;
    } else if (size == kSmallBlock && tSpareBlock) {
        b.base = tSpareBlock.release();
    } else {
        b.base = new char[size];
    }
    b.size = size;
    return b;
}

void* PageArena::allocateSlow(std::size_t size, std::size_t align)
{
    std::size_t want = mReserved < kMapFrom ? kSmallBlock : std::min(kMaxBlock, std::max(kHuge, mReserved));
    const std::size_t need = size + align;
    if (need > want / 2) {
        // A large piece gets a block of its own; the current block stays open. Mapped blocks
        // start on a 2 MiB boundary, so a piece of a huge page or more needs no room to align.
        mBlocks.reserve(mBlocks.size() + 1);
        const Block b = newBlock(size >= kHuge ? size : need);
        mBlocks.push_back(b);
        mReserved += b.size;
        const auto at = (reinterpret_cast<std::uintptr_t>(b.base) + align - 1) & ~(std::uintptr_t(align) - 1);
        return reinterpret_cast<void*>(at);
    }
    mBlocks.reserve(mBlocks.size() + 1);
    const Block b = newBlock(want);
    mBlocks.push_back(b);
    mReserved += b.size;
    mFree = b.base;
    mLeft = b.size;
    return allocate(size, align);
}

} // namespace BTML

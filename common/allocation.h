// Allocation that reports failure as a null pointer instead of throwing, and of the run's large
// buffers (calibration planes, the TIFF sink) on transparent huge pages. The first touch of each
// fresh 4 KiB page is costly (a page fault each, dearer still on a virtual machine); a 2 MiB page
// takes one fault for 512 of them. Shared by the readers
// and the writer, which include nothing of each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "common/files.h"

struct aligned_deleter {
  void operator()(void* p) const noexcept { platform::release_aligned(p); }
};

// Buffers of trivial element types (samples, bytes), uninitialised.
template <typename T>
using large_buffer = std::unique_ptr<T[], aligned_deleter>;

// `count` elements, or null when they cannot be allocated. Page-aligned; with `huge_pages`,
// buffers of 2 MiB and more are aligned to 2 MiB and their whole huge pages are offered to the
// kernel as such. A partly used huge page at the end would cost a fresh 2 MiB for a few KiB, so
// the remainder stays on small pages; so does all of a buffer that is only written here and
// there.
template <typename T>
large_buffer<T> allocate_large(std::size_t count, bool huge_pages = true) {
  constexpr std::size_t page = 4096;
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  if (count > SIZE_MAX / sizeof(T) - huge_page) return nullptr;
  const std::size_t bytes = count * sizeof(T);
  // Page alignment also lets the kernel's copies into and out of the buffer run aligned.
  const std::size_t align = bytes < huge_page || !huge_pages ? page : huge_page;
  // aligned_alloc wants a multiple of the alignment; the pages past `bytes` are never touched.
  const std::size_t rounded = (bytes + align - 1) / align * align;
  void* p = platform::allocate_aligned(align, rounded > 0 ? rounded : align);
  if (p && align == huge_page) platform::advise_huge_pages(p, bytes);
  return large_buffer<T>(static_cast<T*>(p));
}

// Uninitialised on purpose: every buffer is filled before it is used, and touching large fresh
// buffers twice costs real time per frame.
template <typename T>
std::unique_ptr<T[]> try_alloc(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

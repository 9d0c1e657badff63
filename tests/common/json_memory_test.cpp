// Peak heap use of the strict reader, measured by counting every allocation of this test
// program (its own executable, so the counting stays out of the other tests).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/json.h"

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace quarn::json {
namespace {

// Heap bytes at the highest point while `parse` ran, above what was in use before it.
template <class F>
std::size_t peak_during(F&& parse) {
  std::size_t base = g_current.load();
  g_peak.store(base);
  parse();
  return g_peak.load() - base;
}

TEST(StrictJsonMemory, DeepChainOfLongKeysStaysNearTheInputSize) {
  constexpr int kDepth = 63;
  // 64 KiB keys: the cost grew with depth times key length, which this shows at a size the
  // sanitizer build reads quickly.
  const std::string key(1 << 16, 'k');
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "{\"" + key + "\":";
  text += "{}" + std::string(kDepth, '}');

  ReadOptions plain;
  ReadOptions with_maps;
  with_maps.last_wins_objects = {"/workers"};
  with_maps.last_wins_subtrees = {"/" + key.substr(0, 10) + "/env"};
  for (const ReadOptions* options : {&plain, &with_maps}) {
    std::size_t peak = peak_during([&] {
      auto v = parse_strict(text, *options);
      ASSERT_TRUE(v.has_value()) << v.error().message;
      const Value* at = &*v;
      for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(at->size(), 1u);
        ASSERT_EQ(at->begin().key().size(), key.size());
        at = &at->begin().value();
      }
      EXPECT_TRUE(at->is_object() && at->empty());
    });
    EXPECT_LT(peak, 3 * text.size()) << "peak " << peak << " for " << text.size() << " bytes";
  }
}

TEST(StrictJsonMemory, BoundedArrayStopsReadingAtTheFirstItemTooMany) {
  std::string text = "{\"edits\":[";
  while (text.size() < (8u << 20)) text += "{\"old\":\"\",\"new\":\"\"},";
  text.back() = ']';
  text += "}";
  ReadOptions options;
  options.max_array_items = 64;
  std::size_t peak = peak_during([&] {
    auto v = parse_strict(text, options);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, kTooManyArrayItems);
  });
  EXPECT_LT(peak, 256u << 10) << "peak " << peak;
}

}  // namespace
}  // namespace quarn::json

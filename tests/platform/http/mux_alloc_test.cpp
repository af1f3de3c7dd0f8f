// Routing runs on every request: a clean path that hits a pattern must not
// allocate. This executable counts every operator new to check that.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace vimbra_plugin::platform::http {
namespace {

TEST(MuxAllocation, ACleanHitAllocatesNothing) {
    ServeMux mux;
    int calls = 0;
    Handler count = [&calls](ResponseWriter&, Request&) { ++calls; };
    for (const char* p : {"/", "/ui/", "/ui/term", "/ui/sub/", "/api/v1/items/", "/other"}) {
        ASSERT_TRUE(mux.Handle(p, count).Ok());
    }
    const char* targets[] = {"/ui/term",      "/ui/a/long/path/to/some/file-name.css",
                             "/ui/sub/x",     "/api/v1/items/42?full=1",
                             "/nowhere/else", "/"};
    for (const char* target : targets) {
        Request r = NewRequest("GET", target);
        ResponseRecorder rec;
        long before = allocations.load();
        mux.ServeHTTP(rec, r);
        EXPECT_EQ(allocations.load() - before, 0) << target;
    }
    EXPECT_EQ(calls, 6);

    // The counter does see allocations: an unclean path builds its clean form
    // and a redirect.
    Request dirty = NewRequest("GET", "/ui/./a/long/path/to/some/file-name.css");
    ResponseRecorder rec;
    long before = allocations.load();
    mux.ServeHTTP(rec, dirty);
    EXPECT_EQ(rec.Code, 301);
    EXPECT_GT(allocations.load() - before, 0);
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
